// A run nobody watches behind a route that stops answering: the real corvane proxy in front of a
// provider that refuses connections, or no proxy at all, with an engine that retries the way
// OpenCode does. The run ends with status 1 and the route's own text instead of waiting.
#include "launch_fakes.hpp"
#include "support/background_process.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace wayloft {
namespace {

using corvane::testing::BackgroundProcess;
using corvane::testing::ProcessOptions;
using corvane::testing::ReservedLoopbackPort;
namespace fs = std::filesystem;

class RouteFailureTest : public testing::LaunchFixture {
protected:
    // The proxy's route to a local provider whose port refuses every connection.
    void startProxy() {
        proxy = std::make_unique<BackgroundProcess>(
            CORVANE_BINARY,
            std::vector<std::string>{"start", "--provider", "ollama", "--upstream-url", providerURL(), "--model",
                                     "llama3", "--port", "0", "--json"});
        const std::string line = proxy->firstLine();
        ASSERT_FALSE(line.empty()) << proxy->errorText();
        port = static_cast<int>(boost::json::parse(line).at("data").at("port").as_int64());
    }
    std::string providerURL() const { return "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"; }
    std::string routeStatus() const {
        return R"({"provider":"ollama","model":"llama3","reachable":true,"port":)" + std::to_string(port) + "}";
    }

    // `wlft exec --auto` with the engine at `engine`; the launch's fake corvane answers the
    // route with the proxy's port, the real proxy answers the engine.
    corvane::testing::ProcessResult exec(const fs::path& engine) {
        corvane::testing::writeRaw(corvane, testing::kFakeCorvane);
        corvane::testing::writeRaw(corvane.string() + ".status", routeStatus());
        fs::permissions(corvane, fs::perms::owner_all);
        ProcessOptions options;
        options.workingDirectory = home.root();
        // Generous: an engine that keeps retrying would run far past it.
        options.timeout = std::chrono::seconds(150);
        // The engine's own downloads stay off; nothing leaves loopback.
        options.environment = {{"WLFT_OPENCODE_PATH", engine.string()},
                               {"WLFT_CORVANE_PATH", corvane.string()},
                               {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                               {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
                               {"STAND_IN_FIRST_PAUSE_MS", "100"}};
        return corvane::testing::runProcess(WLFT_BINARY, {"exec", "say hi", "--auto"}, options);
    }

    ReservedLoopbackPort provider;
    std::unique_ptr<BackgroundProcess> proxy;
    int port = 0;
};

TEST_F(RouteFailureTest, AnUnattendedRunEndsWithTheRoutesText) {
    if (!corvane::testing::commandExists("node")) GTEST_SKIP() << "node is not installed";
    startProxy();
    const fs::path standIn = home.root() / "bin" / "opencode";
    corvane::testing::writeRaw(standIn, "#!/bin/sh\nexec node '" + std::string(WAYLOFT_TEST_DIR) +
                                            "/stand_in_engine.mjs' \"$@\"\n");
    fs::permissions(standIn, fs::perms::owner_all);
    struct Case {
        const char* state;
        bool proxyRunning;
        std::string text;  // the start of what the run's last line says after "wlft: "
    };
    const Case cases[] = {
        {"the provider refuses connections", true,
         "Corvane could not connect to Ollama at " + providerURL() + ". Start its local server, then try again."},
        {"the route's proxy is gone", false, "Cannot connect to API: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        if (!c.proxyRunning) proxy->terminate();
        const auto result = exec(standIn);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1) << result.err;
        const auto line = result.err.rfind("wlft: ");
        ASSERT_NE(line, std::string::npos) << result.err;
        EXPECT_TRUE(result.err.substr(line).starts_with("wlft: " + c.text)) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    }
}

TEST_F(RouteFailureTest, TheRealEngineEndsWithTheProxysText) {
    const fs::path archive = fs::path(WLFT_ENGINE_CACHE) / "opencode-linux-x64-1.18.4.tgz";
    if (!fs::exists(archive))
        GTEST_SKIP() << "the pinned engine archive is not in " << archive << " (scripts/setup fetches it with npm pack)";
    const fs::path unpacked = home.root() / "engine";
    fs::create_directories(unpacked);
    const auto tar = corvane::testing::runProcess(
        "/usr/bin/tar", {"-xzf", archive.string(), "-C", unpacked.string(), "package/bin/opencode"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    startProxy();
    const auto result = exec(unpacked / "package/bin/opencode");
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("wlft: Corvane could not connect to Ollama at " + providerURL() +
                              ". Start its local server, then try again.\n"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace wayloft
