/*
 * Tests SecretServiceKeychain, which stores items on a D-Bus session bus. It runs with the bus
 * unreachable and against a live session started by SecretServiceSession. The unavailable cases
 * check the fixed status each call returns. They also check whether item.absent separates "no
 * service to ask" from "a service that did not answer". The live tests store, find, list and
 * delete items keyed by service and account. They also check that secret-tool sees the same items,
 * that the keychain backs off and asks again after a stall, and that a locked collection is
 * reported and never unlocked.
 */
#include "core/platform/keychain_secret_service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "core/secrets/keychain_secrets_provider.hpp"
#include "core/secrets/secrets_error.hpp"
#include "support/child_process.hpp"
#include "support/process_runner.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace corvane::keychain {
namespace {

using testing::SecretServiceSession;

// What every call answers while the service is out of reach. `absent`: there is no service to
// ask, rather than one that did not answer (and may hold the item); asked twice, so the answer
// given at once while backing off says the same.
void expectUnavailableAnswers(Keychain& keychain, bool absent) {
    // The second call falls inside the back-off after the first failure and must give the same
    // answer, absent included.
    for (int call = 0; call < 2; ++call) {
        const auto item = keychain.copyData("corvane", "ZAI_API_KEY");
        EXPECT_EQ(item.status, statusItemNotFound);
        EXPECT_FALSE(item.data);
        EXPECT_FALSE(item.answered);
        EXPECT_EQ(item.absent, absent) << "call " << call;
    }
    // Reads and deletes report statusItemNotFound, while a write reports statusAuthFailed.
    EXPECT_EQ(keychain.findItem("corvane", "ZAI_API_KEY"), statusItemNotFound);
    EXPECT_EQ(keychain.listAccounts("corvane").status, statusItemNotFound);
    EXPECT_EQ(keychain.deleteItems("corvane", "ZAI_API_KEY"), statusItemNotFound);
    EXPECT_EQ(keychain.addItem("corvane", "ZAI_API_KEY", "k"), statusAuthFailed);
}

TEST(SecretServiceKeychain, WithoutASessionBusAnswersAsUnavailable) {
    testing::TempHome home;
    // With no bus address set and no bus socket in the runtime folder, no address is found and the
    // service counts as absent.
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home.setEnv("XDG_RUNTIME_DIR", home.root().string());  // no "bus" socket in it
    EXPECT_EQ(SecretServiceKeychain::sessionBusAddress(), std::nullopt);
    SecretServiceKeychain keychain;
    expectUnavailableAnswers(keychain, true);
}

// Under a limit on its user's threads no worker can be made to ask the service on: every call
// answers as while the service is out of reach, never with an exception that ends the program.
TEST(SecretServiceKeychain, WithoutAThreadToAskOnAnswersAsUnavailable) {
    // The thread limit is per user, so the child switches to a user id of its own, which needs
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs a user of its own";
    testing::TempHome home;
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "bus").string());
    const uid_t user = 65530;
    // The call must finish and answer. The child's exit code shows which check failed, and the
    // message covers a child that never ends.
    const auto status = testing::runInChildWithin(std::chrono::seconds(30), [&] {
        // setgid comes first because after setuid the process would no longer be allowed to change
        // its group.
        if (::setgid(user) != 0 || ::setuid(user) != 0) return 90;
        // This process is the user's only one: the limit leaves it no thread to add.
        const rlimit limit{1, 1};
        // The limit of one process per user is already used by this process, so no thread can be
        // created.
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 91;
        SecretServiceKeychain keychain;
        const auto item = keychain.copyData("corvane", "ZAI_API_KEY");
        if (item.answered || item.status != statusItemNotFound) return 92;
        return keychain.addItem("corvane", "ZAI_API_KEY", "k") == statusAuthFailed ? 0 : 93;
    });
    EXPECT_EQ(status, 0) << "none: the call never ended";
}

TEST(SecretServiceKeychain, BusThatNeverAnswersIsGivenUpOn) {
    testing::TempHome home;
    const auto socketPath = home.root() / "silent-bus";
    // The socket accepts no connections, so clients sit in the backlog and never get a reply.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog and never hear back
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());

    // A 300 ms timeout keeps the unanswered calls short. A bus exists here, so absent stays false.
    SecretServiceKeychain keychain(std::chrono::milliseconds(300));
    expectUnavailableAnswers(keychain, false);
    ::close(listener);
}

TEST(SecretServiceKeychain, BusWithoutTheServiceAnswersAsUnavailable) {
    // The session has the bus but no Secret Service on it, which is why absent is expected to be
    // true.
    if (auto missing = SecretServiceSession::missingProgram(false)) GTEST_SKIP() << *missing << " is not installed";
    testing::TempHome home;
    SecretServiceSession session(home.root() / "session", false);
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", session.address());
    SecretServiceKeychain keychain;
    expectUnavailableAnswers(keychain, true);
}

class SecretServiceKeychainLive : public ::testing::Test {
protected:
    // keychain is built with the fixture, before the address is set here, so the live tests need
    // it to look up the bus when a call is made.
    void SetUp() override {
        if (auto missing = SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
        session = std::make_unique<SecretServiceSession>(home.root() / "session");
        home.setEnv("DBUS_SESSION_BUS_ADDRESS", session->address());
    }
    // Runs secret-tool on the same session bus, feeding input on standard input.
    testing::ProcessResult secretTool(const std::vector<std::string>& arguments, const std::string& input = "") {
        testing::ProcessOptions options;
        options.input = input;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = session->address();
        return testing::runProcess("/usr/bin/secret-tool", arguments, options);
    }
    testing::TempHome home;
    std::unique_ptr<SecretServiceSession> session;
    SecretServiceKeychain keychain;
};

TEST_F(SecretServiceKeychainLive, AServiceThatDidNotAnswerOnceIsAskedAgainAfterAShortWhile) {
    constexpr auto retryAfter = std::chrono::milliseconds(300);
    // After a call that got no answer, this keychain waits retryAfter before it asks the service
    // again.
    SecretServiceKeychain stalling(SecretServiceKeychain::defaultTimeout, retryAfter);
    ASSERT_EQ(stalling.addItem("corvane", "ZAI_API_KEY", "kept-value"), statusSuccess);

    session->pauseKeyring();
    // With the keyring paused, the read gets no answer in time.
    const auto standIn = stalling.copyData("corvane", "ZAI_API_KEY");
    EXPECT_EQ(standIn.status, statusItemNotFound);
    EXPECT_FALSE(standIn.answered) << "no answer in time is not an empty keychain";
    EXPECT_FALSE(standIn.absent) << "a service that did not answer may hold the item";
    EXPECT_FALSE(stalling.copyData("corvane", "ZAI_API_KEY").absent) << "nor while it is left alone";
    session->resumeKeyring();

    // Once the back-off has passed, the next call asks again and gets the stored value.
    std::this_thread::sleep_for(retryAfter);
    const auto item = stalling.copyData("corvane", "ZAI_API_KEY");
    EXPECT_TRUE(item.answered);
    EXPECT_EQ(item.status, statusSuccess);
    EXPECT_EQ(item.data, "kept-value");
    const auto missing = stalling.copyData("corvane", "GROQ_API_KEY");
    EXPECT_EQ(missing.status, statusItemNotFound);
    // answered is true here because the service replied, even though the item is missing.
    EXPECT_TRUE(missing.answered);
}

TEST_F(SecretServiceKeychainLive, StoresFindsListsAndDeletesByServiceAndAccount) {
    EXPECT_EQ(keychain.copyData("corvane", "ZAI_API_KEY").status, statusItemNotFound);
    EXPECT_EQ(keychain.listAccounts("corvane").status, statusItemNotFound);
    EXPECT_EQ(keychain.addItem("corvane", "ZAI_API_KEY", "first-value"), statusSuccess);
    // A second add for the same service and account replaces the value rather than adding a second
    // item.
    EXPECT_EQ(keychain.addItem("corvane", "ZAI_API_KEY", "second-value"), statusSuccess);  // replaces
    EXPECT_EQ(keychain.addItem("corvane", "GROQ_API_KEY", "g"), statusSuccess);
    EXPECT_EQ(keychain.addItem("other-service", "ZAI_API_KEY", "elsewhere"), statusSuccess);

    const auto item = keychain.copyData("corvane", "ZAI_API_KEY");
    EXPECT_EQ(item.status, statusSuccess);
    EXPECT_EQ(item.data, "second-value");
    EXPECT_EQ(keychain.findItem("corvane", "GROQ_API_KEY"), statusSuccess);
    EXPECT_EQ(keychain.findItem("corvane", "OPENAI_API_KEY"), statusItemNotFound);
    auto accounts = keychain.listAccounts("corvane");
    EXPECT_EQ(accounts.status, statusSuccess);
    // The listing order is not relied on, so it is sorted before comparing.
    std::sort(accounts.accounts.begin(), accounts.accounts.end());
    EXPECT_EQ(accounts.accounts, (std::vector<std::string>{"GROQ_API_KEY", "ZAI_API_KEY"}));

    EXPECT_EQ(keychain.deleteItems("corvane", "ZAI_API_KEY"), statusSuccess);
    // The item is gone after the first delete, so a second delete finds nothing.
    EXPECT_EQ(keychain.deleteItems("corvane", "ZAI_API_KEY"), statusItemNotFound);
    EXPECT_EQ(keychain.copyData("corvane", "ZAI_API_KEY").status, statusItemNotFound);
    // Deleting under one service leaves the same account under another service alone.
    EXPECT_EQ(keychain.copyData("other-service", "ZAI_API_KEY").data, "elsewhere");
}

TEST_F(SecretServiceKeychainLive, OtherProgramsFindTheSameItemsByTheTwoAttributes) {
    if (!testing::commandExists("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    ASSERT_EQ(keychain.addItem("corvane", "ZAI_API_KEY", "shared-value"), statusSuccess);
    auto lookup = secretTool({"lookup", "service", "corvane", "account", "ZAI_API_KEY"});
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.out, "shared-value");
    auto search = secretTool({"search", "--all", "service", "corvane"});
    const std::string listing = search.out + search.err;  // secret-tool prints attributes on standard error
    EXPECT_NE(listing.find("attribute.account = ZAI_API_KEY"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("xdg:schema"), std::string::npos) << "only service and account are set";

    // An item stored by another program with only the two attributes is found by copyData.
    auto stored = secretTool({"store", "--label=from elsewhere", "service", "corvane", "account", "LITELLM_MASTER_KEY"},
                             "cvnlocal_value");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(keychain.copyData("corvane", "LITELLM_MASTER_KEY").data, "cvnlocal_value");
}

TEST_F(SecretServiceKeychainLive, LockedCollectionIsNeverUnlocked) {
    ASSERT_EQ(keychain.addItem("corvane", "ZAI_API_KEY", "locked-value"), statusSuccess);
    session->lockLoginCollection();
    // With the login collection locked, each of the four operations reports
    // statusInteractionNotAllowed.
    EXPECT_EQ(keychain.copyData("corvane", "ZAI_API_KEY").status, statusInteractionNotAllowed);
    EXPECT_EQ(keychain.findItem("corvane", "ZAI_API_KEY"), statusInteractionNotAllowed);
    EXPECT_EQ(keychain.addItem("corvane", "GROQ_API_KEY", "g"), statusInteractionNotAllowed);
    EXPECT_EQ(keychain.deleteItems("corvane", "ZAI_API_KEY"), statusInteractionNotAllowed);

    // Through the store: the item exists, but reading it is an error the fallback can step over.
    KeychainSecretsProvider store("corvane", std::make_shared<SecretServiceKeychain>());
    EXPECT_TRUE(store.exists("ZAI_API_KEY"));
    try {
        store.get("ZAI_API_KEY");
        FAIL() << "read a locked item";
    } catch (const SecretsError& error) {
        EXPECT_STREQ(error.what(), "Keychain OSStatus -25308");
    }
}

}  // namespace
}  // namespace corvane::keychain
