// The agent launch services as the launcher will use them, through the test driver, with the
// real command line as the child that starts the proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <unistd.h>

#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "core/format/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AgentLaunchDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = testing::freeLoopbackPort();
        options.environment["CORVANE_CLI_PATH"] = CORVANE_BINARY;
        options.environment["CORVANE_PROXY_LOG"] = (home.root() / "proxy.log").string();
        options.environment["TMPDIR"] = (home.root() / "tmp").string();
        fs::create_directories(home.root() / "tmp");
    }
    void TearDown() override {
        for (const auto& process : cli::CLIProxyRuntime::discoverStartProcesses(port))
            if (process.pid > 1) ::kill(process.pid, SIGKILL);
    }
    testing::ProcessResult driver(const std::vector<std::string>& words) {
        return testing::runProcess(CORVANE_AGENT_DRIVER, words, options);
    }
    void writeSettings(const std::string& json) { testing::writeRaw(home.configDir() / "current-selection.json", json); }

    testing::TempHome home;
    testing::FakeUpstream upstream;
    testing::ProcessOptions options;
    std::uint16_t port = 0;
};

TEST_F(AgentLaunchDriverTest, BootstrapStartsTheRealCommandLineThenFindsItRunning) {
    writeSettings(R"({"schema":3,"port":)" + std::to_string(port) + R"(,"providerID":"ollama","upstreamURL":")" +
                  upstream.baseURL() + R"(","modelID":"fake-model","upstreamLabel":"Ollama / local"})");
    const auto started = driver({"bootstrap"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_EQ(started.out, "{\"authenticationRequired\":false,\"modelCount\":2,\"outcome\":\"started\"}\n");
    const auto pid = PidFile::read();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(PidFile::isCorvaneProxyProcess(*pid));

    const auto again = driver({"bootstrap"});
    EXPECT_EQ(again.out, "{\"authenticationRequired\":false,\"modelCount\":2,\"outcome\":\"alreadyRunning\"}\n");

    const auto recorded = driver({"record", "proxy_started", "pid " + std::to_string(*pid)});
    EXPECT_EQ(recorded.status, 0);
    EXPECT_EQ(recorded.out, "{}\n");
    const auto journal = testing::lines(testing::readAll(home.configDir() / "agent-launches.ndjson"));
    ASSERT_EQ(journal.size(), 1u);
    const auto event = json::parse(journal[0]).as_object();
    EXPECT_EQ(event.at("port"), port);
    EXPECT_EQ(event.at("upstreamLabel"), "Ollama / local");
    EXPECT_NE(journal[0].find(R"("upstreamLabel":"Ollama \/ local")"), std::string::npos) << journal[0];

    const auto stop = testing::runCorvane({"stop", "--json"}, options);
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_FALSE(cli::CLIProxyRuntime::processIsAlive(*pid));
}

TEST_F(AgentLaunchDriverTest, SettingsAndErrorsAsOneLine) {
    EXPECT_EQ(driver({"settings"}).out,
              "{\"contextCompactionEnabled\":false,\"port\":4000,\"promptCachingMode\":\"auto\",\"schema\":3}\n");
    writeSettings(R"({"schema":2,"port":)" + std::to_string(port) +
                  R"(,"promptCachingMode":"observe-only","credentialKey":" LITELLM_MASTER_KEY",
                      "modelMetadata":{"id":"m","catalogAddedAt":1.5}})");
    EXPECT_EQ(driver({"settings"}).out,
              "{\"contextCompactionEnabled\":false,\"credentialKey\":\" LITELLM_MASTER_KEY\",\"modelMetadata\":"
              "{\"catalogAddedAt\":1.5,\"id\":\"m\",\"supportedParameters\":[]},\"port\":" +
                  std::to_string(port) + ",\"promptCachingMode\":\"observe-only\",\"schema\":2}\n");

    const auto reserved = driver({"bootstrap"});
    EXPECT_EQ(reserved.status, 1);
    EXPECT_EQ(reserved.out,
              "{\"error\":\"The selected custom provider credential (LITELLM_MASTER_KEY) is reserved for Corvane's own "
              "secrets and is never sent upstream. Open Corvane and save its API key again.\"}\n");

    // An unwritable journal folder fails the record.
    fs::remove_all(home.root() / "config");
    testing::writeRaw(home.root() / "config", "not a folder");
    const auto unwritable = driver({"record", "launcher_started"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out.rfind("{\"error\":", 0), 0u) << unwritable.out;
}

}  // namespace
}  // namespace corvane
