// Every start of a keyed proxy (`start`, `start --daemon`, the MCP tool "proxy_start") takes the
// local credential on one road. With the Secret Service holding it but not answering, the start
// fails naming the key store and no second credential lands in the file; once the service
// answers, the stored credential is the one clients use.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/lifecycle_tools.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "core/format/json.hpp"
#include "core/records/session_stats.hpp"
#include "core/secrets/secrets_error.hpp"
#include "start_proxy_support.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/process_runner.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

constexpr const char* storedCredential = "cvnlocal_stored-in-the-secret-service";
constexpr const char* keyStoreFailure =
    "Primary credential storage (keychain) did not answer or could not be read, so no new credential was made. "
    "Unlock or repair primary storage and retry.";

class LocalCredentialKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
        session.emplace(home.root() / "bus");
        ASSERT_EQ(session->storeItem("corvane", "LITELLM_MASTER_KEY", storedCredential), "");
        // The keychain with the file behind it, as users run it; the children inherit this.
        home.setEnv("CORVANE_SECRETS_DIR", std::nullopt);
        home.setEnv("DBUS_SESSION_BUS_ADDRESS", session->address());
        for (const auto& [name, value] : testing::withoutProviderKeys()) home.setEnv(name, value);
    }

    // A keyed start in front of the fake upstream; the key is given, so the proxy demands the credential.
    std::vector<std::string> keyedStart(std::vector<std::string> extra) const {
        std::vector<std::string> arguments{"start",   "--provider", "openai",     "--upstream-url", upstream.baseURL(),
                                           "--key",   "sk-test",    "--model",    "fake-model"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    void expectNoCredentialInTheFile() const {
        const auto contents = testing::fileBytes(home.configDir() / "secrets.json");
        if (contents) EXPECT_EQ(contents->find("LITELLM_MASTER_KEY"), std::string::npos) << *contents;
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
    std::optional<testing::SecretServiceSession> session;
};

TEST_F(LocalCredentialKeyringTest, AStartWhileTheKeyStoreDoesNotAnswerFailsAndMakesNoCredential) {
    session->pauseKeyring();
    const auto foreground = testing::runCorvane(keyedStart({"--port", "0", "--json"}));
    const auto port = testing::freeLoopbackPort();
    const auto daemon = testing::runCorvane(keyedStart({"--daemon", "--port", std::to_string(port), "--json"}));
    session->resumeKeyring();
    if (daemon.status == 0) testing::runCorvane({"stop"});  // a daemon that started must not outlive the test

    EXPECT_EQ(foreground.status, 1) << foreground.out;
    EXPECT_EQ(foreground.out, "");
    EXPECT_EQ(foreground.err, std::string("Error: ") + keyStoreFailure + "\n");

    EXPECT_EQ(daemon.status, 1) << daemon.out << daemon.err;
    const auto envelope = json::parse(daemon.out).as_object();
    EXPECT_EQ(envelope.at("error").at("code"), "E012");
    EXPECT_EQ(envelope.at("error").at("message"), keyStoreFailure);
    expectNoCredentialInTheFile();

    // Answering again, the stored credential is the one the proxy demands.
    auto proxy = testing::launchStart({"--provider", "openai", "--upstream-url", upstream.baseURL(), "--key",
                                       "sk-test", "--model", "fake-model"},
                                      {});
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    EXPECT_EQ(testing::postChat(proxy.port, testing::chatRequestBody(),
                                {{"Authorization", std::string("Bearer ") + storedCredential}})
                  .status,
              200);
    EXPECT_EQ(testing::postChat(proxy.port, testing::chatRequestBody()).status, 401);
    EXPECT_EQ(proxy.process->terminate(), 0);
    expectNoCredentialInTheFile();
}

TEST_F(LocalCredentialKeyringTest, TheMcpStartTakesTheSameRoad) {
    cli::mcp::SessionDefaults defaults;
    defaults.port = 0;
    cli::mcp::ProxyState state{"mcp-session", std::make_shared<SessionStats>(std::nullopt, "mcp", "mcp-session")};
    cli::mcp::LifecycleGate gate;
    auto arguments = json::parse(R"({"provider":"openai","key":"sk-test","model":"fake-model","url":")" +
                                 upstream.baseURL() + R"("})")
                         .as_object();
    const auto start = [&] {
        return cli::mcp::proxyStartTool({"proxy_start", &arguments, defaults, state, gate}).settle();
    };

    session->pauseKeyring();
    std::optional<std::string> failure;
    try {
        start();
    } catch (const SecretsError& error) {
        failure = error.what();
    }
    session->resumeKeyring();
    EXPECT_EQ(failure, keyStoreFailure);
    EXPECT_FALSE(state.currentPort());
    expectNoCredentialInTheFile();

    const auto started = start();
    ASSERT_FALSE(started.isError) << started.texts.at(0);
    const auto port = static_cast<std::uint16_t>(
        json::parse(started.texts.at(0)).at("data").at("port").as_int64());
    EXPECT_EQ(testing::postChat(port, testing::chatRequestBody(),
                                {{"Authorization", std::string("Bearer ") + storedCredential}})
                  .status,
              200);
    state.stop();
}

}  // namespace
}  // namespace corvane
