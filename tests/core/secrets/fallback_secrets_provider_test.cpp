/*
 * Tests FallbackSecretsProvider, which puts a FakeKeychain-backed KeychainSecretsProvider labelled
 * keychain in front of a FileSecretsProvider. Reads try the keychain first and fall back to the
 * file. A keychain write that succeeds drops that name from the file. A keychain that cannot take
 * a write sends the value to the file, unless the keychain's state can't be confirmed, in which
 * case the provider throws. lastResolvedBackendLabel names the side that answered the last call:
 * mixed when a list drew on both, and nothing after a miss, a removal or a failed write.
 */
#include "core/secrets/fallback_secrets_provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/platform/files.hpp"
#include "core/secrets/keychain_secrets_provider.hpp"
#include "core/secrets/secrets_error.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

using testing::FakeKeychain;

// These are the exact texts the provider throws, and each one tells apart a different
// partial-failure outcome.
constexpr const char* savedButCleanupFailed =
    "Credential saved to primary storage, but the old fallback could not be removed. Repair fallback storage and "
    "retry.";
constexpr const char* verificationUnavailable =
    "Primary credential storage is unavailable; replacement could not be verified. Unlock or repair primary storage "
    "and retry.";
constexpr const char* alreadyStoredButCleanupFailed =
    "Primary storage already has this credential, but fallback cleanup failed. Repair fallback storage and retry.";
constexpr const char* previousRetained =
    "Primary storage retained the previous credential. Unlock or repair primary storage and retry; fallback was not "
    "changed.";
constexpr const char* removalIncomplete =
    "Credential removal was incomplete. Unlock or repair both credential stores and retry; a stored credential may "
    "remain.";

class FallbackSecretsProviderTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::filesystem::path directory = home.configDir();
    std::shared_ptr<FileSecretsProvider> file = std::make_shared<FileSecretsProvider>(directory);
    FallbackSecretsProvider store{std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain", file};

    std::filesystem::path secretsFile() const { return directory / "secrets.json"; }
    void writeFile(const std::string& text) {
        std::filesystem::create_directories(directory);
        std::ofstream(secretsFile()) << text;
    }
    std::string fileText() const { return testing::fileBytes(secretsFile()).value_or("<missing>"); }
    // Returns the exception text or "nothing thrown", so one comparison checks both that the call
    // failed and how it failed.
    std::string thrownText(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "nothing thrown";
    }
};

TEST_F(FallbackSecretsProviderTest, NothingStoredAnywhere) {
    EXPECT_EQ(store.get("ZAI_API_KEY"), std::nullopt);
    EXPECT_EQ(store.lastResolvedBackendLabel(), std::nullopt);
    EXPECT_FALSE(store.exists("ZAI_API_KEY"));
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(store.lastResolvedBackendLabel(), std::nullopt);
    // Removing a name that nobody holds still succeeds, and it leaves an empty JSON object in the
    // file.
    store.remove("ZAI_API_KEY");
    EXPECT_EQ(fileText(), "{}");
    EXPECT_EQ(store.fallbackFileURL(), secretsFile());
}

TEST_F(FallbackSecretsProviderTest, KeychainAnswersFirstAndListShowsNamesOnce) {
    keychain->put("corvane", "ZAI_API_KEY", "from-keychain");
    writeFile(R"({"ZAI_API_KEY":"from-file","OPENAI_API_KEY":"o"})");
    EXPECT_EQ(store.get("ZAI_API_KEY"), "from-keychain");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "keychain");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "o");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "file");
    EXPECT_TRUE(store.exists("ZAI_API_KEY"));
    EXPECT_EQ(store.lastResolvedBackendLabel(), "keychain");
    // A name held on both sides is listed once. The label turns mixed because the names came from
    // both stores.
    EXPECT_EQ(store.list(), (std::vector<std::string>{"OPENAI_API_KEY", "ZAI_API_KEY"}));
    EXPECT_EQ(store.lastResolvedBackendLabel(), "mixed");
    // A miss clears the label instead of keeping the previous answer.
    EXPECT_FALSE(store.exists("GROQ_API_KEY"));
    EXPECT_EQ(store.lastResolvedBackendLabel(), std::nullopt);
}

TEST_F(FallbackSecretsProviderTest, LockedKeychainItemExistsButIsReadFromTheFile) {
    keychain->put("corvane", "ZAI_API_KEY", "locked-away");
    keychain->locked = true;
    writeFile(R"({"ZAI_API_KEY":"from-file"})");
    // A locked item still counts as existing in the keychain. Its value can't be read, though, so
    // get takes the file's copy.
    EXPECT_TRUE(store.exists("ZAI_API_KEY"));
    EXPECT_EQ(store.lastResolvedBackendLabel(), "keychain");
    EXPECT_EQ(store.get("ZAI_API_KEY"), "from-file");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "file");
}

TEST_F(FallbackSecretsProviderTest, SuccessfulKeychainWriteRemovesTheFileCopy) {
    writeFile(R"({"ZAI_API_KEY":"old","GROQ_API_KEY":"g"})");
    store.set("ZAI_API_KEY", "new-key");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "keychain");
    EXPECT_EQ(keychain->stored("corvane", "ZAI_API_KEY"), "new-key");
    EXPECT_EQ(fileText(), R"({"GROQ_API_KEY":"g"})");
}

TEST_F(FallbackSecretsProviderTest, SuccessfulKeychainWriteCreatesPrivateEmptyFile) {
    store.set("ZAI_API_KEY", "new-key");
    EXPECT_EQ(fileText(), "{}");
    // The file left behind by a keychain write is private: owner read-write on the file,
    // owner-only access on the folder.
    struct stat info {};
    ASSERT_EQ(::stat(secretsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FallbackSecretsProviderTest, UnavailableKeychainStoresInTheFile) {
    keychain->unavailable = true;
    store.set("ZAI_API_KEY", "file-key");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "file");
    EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"file-key"})");
    // A new provider over the same stores has no label until one of its own calls resolves one.
    FallbackSecretsProvider fresh{std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain", file};
    EXPECT_EQ(fresh.lastResolvedBackendLabel(), std::nullopt);
    EXPECT_TRUE(fresh.exists("ZAI_API_KEY"));
    EXPECT_EQ(fresh.lastResolvedBackendLabel(), "file");
    EXPECT_EQ(fresh.get("ZAI_API_KEY"), "file-key");
}

TEST_F(FallbackSecretsProviderTest, FailedWriteAfterTheOldItemWasDeletedLandsInTheFile) {
    keychain->put("corvane", "ZAI_API_KEY", "old");
    // The old keychain item is gone before the add fails, so the new value goes to the file and
    // the keychain ends empty.
    keychain->addStatus = -25293;
    store.set("ZAI_API_KEY", "new-key");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "file");
    EXPECT_EQ(keychain->stored("corvane", "ZAI_API_KEY"), std::nullopt);
    EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"new-key"})");
}

TEST_F(FallbackSecretsProviderTest, FailedWriteOutcomesThatLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::function<void(FakeKeychain&)> arrange;
        const char* message;
        std::optional<std::string> keychainAfter;
    };
    // In each case the provider can't confirm what the keychain holds afterwards. So it throws,
    // leaves the file's copy untouched and clears the label, rather than risk two different
    // values.
    const std::vector<Case> cases = {
        {"verification read fails",
         [](FakeKeychain& k) {
             k.addStatus = -25293;
             k.copyStatus = -25308;
         },
         verificationUnavailable, std::nullopt},
        // A keychain that does not answer may hold a value that every later read would take.
        {"verification read unanswered",
         [](FakeKeychain& k) {
             k.put("corvane", "ZAI_API_KEY", "previous");
             k.deleteStatus = -25293;
             k.addStatus = -25293;
             k.readsUnanswered = true;
         },
         verificationUnavailable, "previous"},
        {"previous value retained",
         [](FakeKeychain& k) {
             k.put("corvane", "ZAI_API_KEY", "previous");
             k.deleteStatus = -25308;
             k.addStatus = -25299;
         },
         previousRetained, "previous"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new fake keychain and provider. The file is rewritten because all cases
        // share the fixture's file store.
        auto k = std::make_shared<FakeKeychain>();
        c.arrange(*k);
        writeFile(R"({"ZAI_API_KEY":"in-file"})");
        FallbackSecretsProvider s{std::make_shared<KeychainSecretsProvider>("corvane", k), "keychain", file};
        EXPECT_EQ(thrownText([&] { s.set("ZAI_API_KEY", "new-key"); }), c.message);
        EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"in-file"})");
        EXPECT_EQ(k->stored("corvane", "ZAI_API_KEY"), c.keychainAfter);
        EXPECT_EQ(s.lastResolvedBackendLabel(), std::nullopt);
    }
}

TEST_F(FallbackSecretsProviderTest, FailedWriteOfAValueTheKeychainAlreadyHasCountsAsStored) {
    keychain->put("corvane", "ZAI_API_KEY", "same");
    keychain->deleteStatus = -25308;
    keychain->addStatus = -25299;
    writeFile(R"({"ZAI_API_KEY":"stale"})");
    // The keychain already holds this exact value, so the failed add counts as stored and the
    // stale file copy is removed.
    store.set("ZAI_API_KEY", "same");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "keychain");
    EXPECT_EQ(fileText(), "{}");

    // With the file undecodable, the cleanup step fails and the file is left byte for byte.
    writeFile("{not json");
    EXPECT_EQ(thrownText([&] { store.set("ZAI_API_KEY", "same"); }), alreadyStoredButCleanupFailed);
    EXPECT_EQ(fileText(), "{not json");
}

TEST_F(FallbackSecretsProviderTest, CorruptFile) {
    keychain->put("corvane", "ZAI_API_KEY", "k");
    writeFile("{\"GROQ_API_KEY\": \"trunc");
    // Names the keychain answers never need the file. Only a name the keychain lacks runs into the
    // corrupt file, and list still returns the keychain's names.
    EXPECT_EQ(store.get("ZAI_API_KEY"), "k");
    EXPECT_THROW(store.get("GROQ_API_KEY"), SecretsFileDecodingError);
    EXPECT_THROW(store.exists("GROQ_API_KEY"), SecretsFileDecodingError);
    EXPECT_EQ(store.list(), std::vector<std::string>{"ZAI_API_KEY"});

    EXPECT_EQ(thrownText([&] { store.set("OPENAI_API_KEY", "o"); }), savedButCleanupFailed);
    EXPECT_EQ(keychain->stored("corvane", "OPENAI_API_KEY"), "o");
    EXPECT_EQ(store.lastResolvedBackendLabel(), "keychain");

    // The keychain item is deleted even though the file step fails, and the corrupt file is not
    // rewritten.
    EXPECT_EQ(thrownText([&] { store.remove("ZAI_API_KEY"); }), removalIncomplete);
    EXPECT_EQ(keychain->stored("corvane", "ZAI_API_KEY"), std::nullopt);
    EXPECT_EQ(store.lastResolvedBackendLabel(), std::nullopt);
    EXPECT_EQ(fileText(), "{\"GROQ_API_KEY\": \"trunc");
}

TEST_F(FallbackSecretsProviderTest, DeleteTriesBothBackendsAndForgetsTheLabel) {
    keychain->put("corvane", "ZAI_API_KEY", "k");
    keychain->deleteStatus = -25308;
    writeFile(R"({"ZAI_API_KEY":"f","GROQ_API_KEY":"g"})");
    EXPECT_TRUE(store.exists("ZAI_API_KEY"));
    // The file copy is removed even though the keychain delete failed, so remove tries both sides
    // before it throws.
    EXPECT_EQ(thrownText([&] { store.remove("ZAI_API_KEY"); }), removalIncomplete);
    EXPECT_EQ(fileText(), R"({"GROQ_API_KEY":"g"})");
    EXPECT_EQ(store.lastResolvedBackendLabel(), std::nullopt);

    keychain->deleteStatus.reset();
    store.remove("ZAI_API_KEY");
    EXPECT_EQ(keychain->stored("corvane", "ZAI_API_KEY"), std::nullopt);
}

TEST_F(FallbackSecretsProviderTest, FileErrorOfTheFallbackWritePassesThroughUnchanged) {
    keychain->unavailable = true;
    std::filesystem::create_directories(directory.parent_path());
    // A regular file where the config folder belongs makes reads find nothing. The fallback write
    // then throws the file store's own FileError, not a secrets message.
    std::ofstream(directory) << "a file where the folder should be";
    EXPECT_EQ(store.get("ZAI_API_KEY"), std::nullopt);
    EXPECT_THROW(store.set("ZAI_API_KEY", "k"), files::FileError);
    EXPECT_EQ(store.lastResolvedBackendLabel(), std::nullopt);
}

}  // namespace
}  // namespace corvane
