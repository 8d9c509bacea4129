// A run nobody watches behind a route that stops answering: the real corvane proxy in front of a
// provider that refuses connections, or no proxy at all, with an engine that retries the way
// OpenCode does. The run ends with status 1 and the route's own text instead of waiting. The
// real engine runs without a network, as on a laptop offline, and asks the route at once.
#include "launch_fakes.hpp"
#include "loopback_probe_server.hpp"
#include "support/background_process.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/private_network.hpp"
#include "watched_relay.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace wayloft {
namespace {

using corvane::testing::BackgroundProcess;
using corvane::testing::ProcessOptions;
using corvane::testing::ReservedLoopbackPort;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Seconds from the launch to the engine's first model request (the probe server waits no
// longer for it). Waiting for a package registry it cannot reach took the engine over 70.
constexpr double kFirstRequestBudget = 30;
// Seconds from the engine's first failed request to the run's end: the cockpit gives up at the
// fifth attempt, about 30 seconds in, or once a retry is planned a minute after the first failure.
constexpr double kGiveUpBudget = 90;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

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

    // `wlft exec --auto` with the engine at `engine`; the launch's fake corvane answers the
    // route with `routePort`, where the engine sends its model requests.
    corvane::testing::ProcessResult exec(const fs::path& engine, int routePort) {
        corvane::testing::writeRaw(corvane, testing::kFakeCorvane);
        corvane::testing::writeRaw(corvane.string() + ".status",
                                   R"({"provider":"ollama","model":"llama3","reachable":true,"port":)" +
                                       std::to_string(routePort) + "}");
        fs::permissions(corvane, fs::perms::owner_all);
        ProcessOptions options;
        options.workingDirectory = home.root();
        // Only a guard against a hang; the tests bound what the program controls themselves.
        options.timeout = std::chrono::seconds(150);
        options.environment = {{"WLFT_OPENCODE_PATH", engine.string()},
                               {"WLFT_CORVANE_PATH", corvane.string()},
                               {"STAND_IN_FIRST_PAUSE_MS", "100"}};
        return corvane::testing::runProcess(WLFT_BINARY, {"exec", "say hi", "--auto"}, options);
    }

    // Unpacks the pinned engine into the home as `realEngine`; otherwise says why the real engine
    // cannot run here without a network.
    std::optional<std::string> whyNoRealEngineOffline() {
        const fs::path archive = fs::path(WLFT_ENGINE_CACHE) / "opencode-linux-x64-1.18.4.tgz";
        if (!fs::exists(archive)) return "the pinned engine archive is not in " + archive.string() + " (scripts/setup)";
        if (!corvane::testing::privateNetworkAvailable()) return "no private network namespace (needs root)";
        const fs::path unpacked = home.root() / "engine";
        fs::create_directories(unpacked);
        const auto tar = corvane::testing::runProcess(
            "/usr/bin/tar", {"-xzf", archive.string(), "-C", unpacked.string(), "package/bin/opencode"});
        EXPECT_EQ(tar.status, 0) << tar.err;
        realEngine = unpacked / "package/bin/opencode";
        return std::nullopt;
    }

    ReservedLoopbackPort provider;
    std::unique_ptr<BackgroundProcess> proxy;
    int port = 0;
    fs::path realEngine;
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
        const auto result = exec(standIn, port);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1) << result.err;
        const auto line = result.err.rfind("wlft: ");
        ASSERT_NE(line, std::string::npos) << result.err;
        EXPECT_TRUE(result.err.substr(line).starts_with("wlft: " + c.text)) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    }
}

// Offline the engine finds what it would install before a session already in place, so its
// first model request follows the launch at once.
TEST_F(RouteFailureTest, TheRealEngineAsksTheRouteAtOnceOffline) {
    if (const auto why = whyNoRealEngineOffline()) GTEST_SKIP() << *why;
    const int status = corvane::testing::runInPrivateNetwork([&] {
        // A refusal the engine does not retry: the run ends at its first request.
        testing::LoopbackProbeServer route(400, R"({"error":{"message":"the stand-in route refuses"}})");
        const auto launched = Clock::now();
        const auto result = exec(realEngine, route.port());
        const auto request = route.request();
        if (request.target.empty())
            ADD_FAILURE() << "no model request came within " << kFirstRequestBudget << " s\n" << result.err;
        else
            EXPECT_LT(secondsBetween(launched, request.arrived), kFirstRequestBudget) << result.err;
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_FALSE(result.timedOut);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(RouteFailureTest, TheRealEngineEndsWithTheProxysText) {
    if (const auto why = whyNoRealEngineOffline()) GTEST_SKIP() << *why;
    const int status = corvane::testing::runInPrivateNetwork([&] {
        startProxy();
        if (::testing::Test::HasFatalFailure()) return 1;
        std::optional<Clock::time_point> firstRequest;
        corvane::testing::ProcessResult result;
        Clock::time_point ended;
        {
            const testing::WatchedRelay relay(port);
            result = exec(realEngine, relay.port());
            ended = Clock::now();
            firstRequest = relay.firstConnection();
        }
        proxy.reset();
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("wlft: Corvane could not connect to Ollama at " + providerURL() +
                                  ". Start its local server, then try again.\n"),
                  std::string::npos)
            << result.err;
        if (!firstRequest)
            ADD_FAILURE() << "the engine never asked the route";
        else
            EXPECT_LT(secondsBetween(*firstRequest, ended), kGiveUpBudget) << result.err;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace wayloft
