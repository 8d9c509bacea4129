// A run nobody watches behind a route that stops answering: the real corvane proxy in front of a
// provider that refuses connections, or no proxy at all, with an engine that retries the way
// OpenCode does. The run ends with status 1 and the route's own text instead of waiting. The
// real engine runs without a network, as on a laptop offline, installs nothing and asks nobody
// but the route.
#include "harness/core/paths.hpp"
#include "launch_fakes.hpp"
#include "loopback_probe_server.hpp"
#include "support/background_process.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/private_network.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>

namespace wayloft {
namespace {

using corvane::testing::BackgroundProcess;
using corvane::testing::ProcessOptions;
using corvane::testing::ReservedLoopbackPort;
namespace fs = std::filesystem;

// Only a guard against a hang: a loaded machine slows the engine's own start-up several times
// over, so no test here bounds how fast it starts. Below ctest's own limit for a test (300 s),
// so a hang is reported by what the run shows rather than by ctest ending it.
constexpr std::chrono::seconds kHangGuard{240};

// What the engine's log says when it tried to install its plug-in package into a folder: 1.18.4
// logs nothing when an install starts, and offline every install fails.
constexpr const char* kInstallFailed = "message=\"background dependency install failed\" dir=";

// The folders named by the install failures in the engine's logs under `folder`.
std::vector<std::string> installsLogged(const fs::path& folder) {
    std::vector<std::string> folders;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        for (const auto& line : corvane::testing::lines(corvane::testing::readAll(entry.path())))
            if (const auto at = line.find(kInstallFailed); at != std::string::npos) {
                const auto from = at + std::string_view(kInstallFailed).size();
                folders.push_back(line.substr(from, line.find(' ', from) - from));
            }
    return folders;
}

// Every network address, as "address:port", that a call in strace's record connected or sent
// to; other families (a local socket, the kernel's routing) are no network.
std::vector<std::string> addressesReached(const fs::path& trace) {
    static const std::regex address(
        R"re(sin6?_port=htons\((\d+)\).*?(?:inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)"))re");
    std::vector<std::string> reached;
    for (const auto& line : corvane::testing::lines(corvane::testing::readAll(trace))) {
        std::smatch found;
        if (line.find("sa_family=AF_INET") == std::string::npos || !std::regex_search(line, found, address)) continue;
        reached.push_back((found[2].matched ? found[2].str() : found[3].str()) + ":" + found[1].str());
    }
    return reached;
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
        options.timeout = kHangGuard;
        options.environment = {{"WLFT_OPENCODE_PATH", engine.string()},
                               {"WLFT_CORVANE_PATH", corvane.string()},
                               {"STAND_IN_FIRST_PAUSE_MS", "100"}};
        return corvane::testing::runProcess(WLFT_BINARY, {"exec", "say hi", "--auto"}, options);
    }

    // Unpacks the pinned engine into the home and makes `realEngine` run it under strace, which
    // records every address it connects or sends to; otherwise says why the real engine cannot
    // run here without a network.
    std::optional<std::string> whyNoRealEngineOffline() {
        const fs::path archive = fs::path(WLFT_ENGINE_CACHE) / "opencode-linux-x64-1.18.4.tgz";
        if (!fs::exists(archive)) return "the pinned engine archive is not in " + archive.string() + " (scripts/setup)";
        if (!corvane::testing::privateNetworkAvailable()) return "no private network namespace (needs root)";
        if (!corvane::testing::commandExists("strace")) return "strace is not installed (scripts/setup)";
        const fs::path unpacked = home.root() / "engine";
        fs::create_directories(unpacked);
        const auto tar = corvane::testing::runProcess(
            "/usr/bin/tar", {"-xzf", archive.string(), "-C", unpacked.string(), "package/bin/opencode"});
        EXPECT_EQ(tar.status, 0) << tar.err;
        realEngine = home.root() / "bin" / "traced-opencode";
        corvane::testing::writeRaw(
            realEngine, "#!/bin/sh\nexec strace -f -qq --seccomp-bpf -e trace=connect,sendto,sendmsg,sendmmsg "
                        "-e signal=none -A -o '" + engineTrace().string() + "' '" +
                            (unpacked / "package/bin/opencode").string() + "' \"$@\"\n");
        fs::permissions(realEngine, fs::perms::owner_all);
        // An install the engine tries fails at once instead of after the registry's retries, so
        // a run that tries one is no slower than a run that does not.
        home.setEnv("npm_config_fetch_retries", "0");
        return std::nullopt;
    }
    fs::path engineTrace() const { return home.root() / "engine.trace"; }

    // What would hold up the engine's first model request offline, looked for where it shows:
    // an install its log reports, or an address other than the route's that it tried to reach.
    void expectOnlyTheRoute(int routePort) {
        const fs::path logs = WayloftPaths().data() / "opencode" / "log";
        EXPECT_FALSE(corvane::testing::namesIn(logs).empty()) << "the engine kept no log in " << logs;
        EXPECT_EQ(installsLogged(logs), std::vector<std::string>{}) << "the engine tried to install packages there";
        const std::string route = "127.0.0.1:" + std::to_string(routePort);
        std::vector<std::string> others;
        bool askedTheRoute = false;
        for (auto& reached : addressesReached(engineTrace())) {
            if (reached == route) askedTheRoute = true;
            else others.push_back(std::move(reached));
        }
        EXPECT_TRUE(askedTheRoute) << "strace saw no connection to the route at " << route;
        EXPECT_EQ(others, std::vector<std::string>{}) << "the engine tried to reach more than the route";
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

// Offline the engine finds what it would install in place before a session starts: it tries no
// install and reaches nothing but the route, where its first model request arrives.
TEST_F(RouteFailureTest, TheRealEngineAsksOnlyTheRouteOffline) {
    if (const auto why = whyNoRealEngineOffline()) GTEST_SKIP() << *why;
    const int status = corvane::testing::runInPrivateNetwork([&] {
        // A refusal the engine does not retry: the run ends at its first request.
        testing::LoopbackProbeServer route(400, R"({"error":{"message":"the stand-in route refuses"}})", 0, false,
                                           kHangGuard);
        const auto result = exec(realEngine, route.port());
        EXPECT_FALSE(result.timedOut) << result.err;
        if (route.requestArrived(std::chrono::milliseconds(0)))
            EXPECT_EQ(route.request().target, "/v1/chat/completions");
        else
            ADD_FAILURE() << "no model request came before the run ended\n" << result.err;
        expectOnlyTheRoute(route.port());
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(RouteFailureTest, TheRealEngineEndsWithTheProxysText) {
    if (const auto why = whyNoRealEngineOffline()) GTEST_SKIP() << *why;
    const int status = corvane::testing::runInPrivateNetwork([&] {
        startProxy();
        if (::testing::Test::HasFatalFailure()) return 1;
        // Without the plug-in giving up the engine retries until the hang guard ends the run.
        const auto result = exec(realEngine, port);
        proxy.reset();
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("wlft: Corvane could not connect to Ollama at " + providerURL() +
                                  ". Start its local server, then try again.\n"),
                  std::string::npos)
            << result.err;
        expectOnlyTheRoute(port);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace wayloft
