/*
 * Checks how the 32-byte key for input and output logs is found in or added to a keychain. The key
 * is stored as base64 under a service name and a fixed account. `loadExisting` only reads.
 * `loadOrCreate` also creates a key when none exists, holding a lock file in the folder it is
 * given. Stored values of the wrong form are refused and never overwritten, and keychain errors
 * reach the caller as `SecretsError`. `FileKeychain` keeps its items in files so that forked
 * processes can race on one keychain.
 */
#include "core/records/input_output_log_key_provider.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/format/base64.hpp"
#include "core/platform/files.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/secrets/secrets_error.hpp"
#include "support/child_process.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

namespace keys = InputOutputLogKeyProvider;
// Every stored key is looked up under this account name, whatever the service name.
const std::string account = "INPUT_OUTPUT_LOGGING_KEY";

// A keychain shared by forked processes: one file of "service\taccount\tvalue" lines, every
// call under an flock, and each add counted in a second file.
class FileKeychain final : public keychain::Keychain {
public:
    // The folder must already exist, because each call opens or creates its `guard`, `items` and
    // `adds` files inside it.
    explicit FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The lookup and the sleep both run under the guard. The delay makes racing processes more
    // likely to see "not found" before any of them adds a key.
    keychain::ItemData copyData(const std::string& service, const std::string& account) override {
        Guard guard(folder_);
        // Widens the window between a reader's "nothing there" and its write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& [s, a, v] : items())
            if (s == service && a == account) return {keychain::statusSuccess, v};
        return {keychain::statusItemNotFound, std::nullopt};
    }
    // Reuses the lookup, including its delay and locking.
    std::int32_t findItem(const std::string& service, const std::string& account) override {
        return copyData(service, account).status;
    }
    // Every call appends a line, even for a service and account already present. The `adds` file
    // counts the calls so a test can tell whether a second key was ever written.
    std::int32_t addItem(const std::string& service, const std::string& account, std::string_view data) override {
        Guard guard(folder_);
        std::ofstream(folder_ / "items", std::ios::app) << service << '\t' << account << '\t' << data << '\n';
        std::ofstream(folder_ / "adds", std::ios::app) << "add\n";
        return keychain::statusSuccess;
    }
    // Rewrites the items file without the matching lines, and reports not-found when nothing
    // matched.
    std::int32_t deleteItems(const std::string& service, const std::string& account) override {
        Guard guard(folder_);
        std::string kept;
        bool removed = false;
        for (const auto& [s, a, v] : items()) {
            if (s == service && a == account) removed = true;
            else kept += s + '\t' + a + '\t' + v + '\n';
        }
        std::ofstream(folder_ / "items", std::ios::trunc) << kept;
        return removed ? keychain::statusSuccess : keychain::statusItemNotFound;
    }
    keychain::AccountList listAccounts(const std::string&) override { return {}; }

    // Splits each line at its first two tabs; the value is everything after the second tab.
    std::vector<std::tuple<std::string, std::string, std::string>> items() const {
        std::vector<std::tuple<std::string, std::string, std::string>> result;
        std::ifstream in(folder_ / "items");
        for (std::string line; std::getline(in, line);) {
            const auto first = line.find('\t'), second = line.find('\t', first + 1);
            result.emplace_back(line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1));
        }
        return result;
    }

private:
    // Each `Guard` opens its own descriptor and takes an exclusive `flock`. That serialises calls
    // across both threads and forked processes. Closing the descriptor in the destructor releases
    // the lock.
    struct Guard {
        explicit Guard(const std::filesystem::path& folder)
            : fd(::open((folder / "guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
            ::flock(fd, LOCK_EX);
        }
        ~Guard() { ::close(fd); }
        int fd;
    };
    std::filesystem::path folder_;
};

// Surrounding blanks and newlines are trimmed from `CORVANE_KEYCHAIN_SERVICE`. A value that is
// blank after trimming falls back to "corvane".
TEST(InputOutputLogKeyProviderTest, ServiceNameIsTheTrimmedVariableOrCorvane) {
    EXPECT_EQ(keys::keychainServiceName({}), "corvane");
    EXPECT_EQ(keys::keychainServiceName({{"CORVANE_KEYCHAIN_SERVICE", "  \n"}}), "corvane");
    EXPECT_EQ(keys::keychainServiceName({{"CORVANE_KEYCHAIN_SERVICE", " corvane-test\n"}}), "corvane-test");
    testing::TempHome home;
    home.setEnv("CORVANE_KEYCHAIN_SERVICE", " other ");
    EXPECT_EQ(keys::keychainServiceName(), "other");
}

// A 32-byte key encodes to 44 base64 characters: 11 groups of 4. A second `loadOrCreate` returns
// the stored key instead of making a new one.
TEST(InputOutputLogKeyProviderTest, CreatesOneKeyInTheKeychainAndReadsItBack) {
    testing::TempHome home;
    auto fake = std::make_shared<testing::FakeKeychain>();
    EXPECT_FALSE(keys::loadExisting(fake));
    const auto lockFolder = home.root() / "logs";
    const auto key = keys::loadOrCreate(fake, lockFolder);
    EXPECT_EQ(key.size(), 32u);
    const auto stored = fake->stored("corvane", account);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(base64::decode(*stored), key);
    EXPECT_EQ(keys::loadExisting(fake), key);
    EXPECT_EQ(keys::loadOrCreate(fake, lockFolder), key);
    EXPECT_TRUE(std::filesystem::exists(lockFolder / "input-output-logging-key.lock"));
}

// The refused values are 31 and 33 bytes, text that is not base64, and a valid 32-byte encoding
// with a leading blank. Both calls must throw `invalidEncryptionKey`, and the stored value must
// remain as it was.
TEST(InputOutputLogKeyProviderTest, InvalidStoredValuesAreRefusedAndNeverReplaced) {
    testing::TempHome home;
    for (const std::string& value : {base64::encode(std::string(31, 'k')), base64::encode(std::string(33, 'k')),
                                    std::string("not base64 at all"), " " + base64::encode(std::string(32, 'k'))}) {
        auto fake = std::make_shared<testing::FakeKeychain>();
        fake->put("corvane", account, value);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0) keys::loadExisting(fake);
                else keys::loadOrCreate(fake, home.root());
                ADD_FAILURE() << "accepted " << value;
            } catch (const InputOutputLogStoreError& error) {
                EXPECT_EQ(error.code(), InputOutputLogStoreError::Code::invalidEncryptionKey);
            }
        }
        EXPECT_EQ(fake->stored("corvane", account), value);
    }
}

// A failed read surfaces as a `SecretsError` whose message carries the keychain status. An
// unreachable keychain also throws, and in both cases no key is stored.
TEST(InputOutputLogKeyProviderTest, KeychainFailuresPassOnAndStoreNothing) {
    testing::TempHome home;
    auto failing = std::make_shared<testing::FakeKeychain>();
    failing->copyStatus = keychain::statusAuthFailed;
    try {
        keys::loadOrCreate(failing, home.root());
        ADD_FAILURE();
    } catch (const SecretsError& error) {
        EXPECT_STREQ(error.what(), "Keychain OSStatus -25293");
    }
    auto unavailable = std::make_shared<testing::FakeKeychain>();
    unavailable->unavailable = true;
    EXPECT_THROW(keys::loadOrCreate(unavailable, home.root()), SecretsError);
    unavailable->unavailable = false;
    EXPECT_FALSE(unavailable->stored("corvane", account));
}

// While reads go unanswered, `loadOrCreate` must fail rather than treat the key as absent and
// write a new one over the existing key.
TEST(InputOutputLogKeyProviderTest, AReadTheKeychainDidNotAnswerNeverLeadsToANewKey) {
    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    const auto existing = base64::encode(std::string(32, 'e'));
    keychain->put("corvane", account, existing);
    // The service was out of reach for the reads alone, and is back for the write.
    keychain->readsUnanswered = true;
    try {
        keys::loadOrCreate(keychain, home.root());
        ADD_FAILURE() << "made a key without knowing whether one exists";
    } catch (const SecretsError& error) {
        EXPECT_STREQ(error.what(), "Keychain OSStatus -25293");
    }
    EXPECT_EQ(keychain->stored("corvane", account), existing);
    // Readers that never make a key still see no key.
    EXPECT_FALSE(keys::loadExisting(keychain));
}

// The service name from the environment is used both for the lookup and for the add.
TEST(InputOutputLogKeyProviderTest, ServiceFromTheEnvironmentIsUsed) {
    testing::TempHome home;
    home.setEnv("CORVANE_KEYCHAIN_SERVICE", "corvane-tests");
    auto fake = std::make_shared<testing::FakeKeychain>();
    keys::loadOrCreate(fake, home.root());
    EXPECT_TRUE(fake->stored("corvane-tests", account));
    EXPECT_FALSE(fake->stored("corvane", account));
}

// Three processes each open their own `FileKeychain` on one folder and share the same lock folder.
// The test expects exactly one stored item, a single recorded add, and the same key written out by
// every child.
TEST(InputOutputLogKeyProviderTest, TwoProcessesCreatingTheKeyAtOnceEndWithOne) {
    testing::TempHome home;
    const auto shared = home.root() / "keychain";
    std::filesystem::create_directories(shared);
    const auto lockFolder = home.root() / "logs";
    const auto statuses = testing::runInChildren(3, [&](int child) {
        auto keychain = std::make_shared<FileKeychain>(shared);
        const auto key = keys::loadOrCreate(keychain, lockFolder);
        std::ofstream(home.root() / ("key" + std::to_string(child))) << base64::encode(key);
    });
    EXPECT_EQ(statuses, std::vector<int>(3, 0));
    const auto items = FileKeychain(shared).items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(testing::fileBytes(shared / "adds"), "add\n");
    for (int child = 0; child < 3; ++child)
        EXPECT_EQ(testing::fileBytes(home.root() / ("key" + std::to_string(child))), std::get<2>(items[0]));
}

}  // namespace
}  // namespace corvane
