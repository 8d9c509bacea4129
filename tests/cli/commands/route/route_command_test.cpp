// The route commands through the built binary: a real daemon on a free loopback port, in a
// temporary home; the report with nothing recorded (port 4000) inside a private network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands/route/route_readiness.hpp"
#include "cli/commands/route/route_status_reporter.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/lifecycle_tools.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/records/fernhold_request_lease.hpp"
#include "core/records/session_report_store.hpp"
#include "support/background_process.hpp"
#include "support/fake_models_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/loopback_port.hpp"
#include "support/private_network.hpp"
#include "support/process_runner.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

// Records a failure for a non-zero status, for output other than one line, or for output that is
// not a JSON object; it then returns an empty object so the caller's lookups still run.
boost::json::object reportOf(const ProcessResult& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    const auto object = json::tryParseObject(result.out);
    EXPECT_TRUE(object) << result.out;
    return object.value_or(boost::json::object{});
}

// Waits at most 200 rounds of 50 ms, about ten seconds, and returns either way; callers check
// liveness themselves where it matters.
void waitUntilGone(pid_t pid) {
    for (int round = 0; round < 200 && CLIProxyRuntime::processIsAlive(pid); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A long timeout, because route commands start and stop a daemon.
ProcessResult corvaneCommand(const std::vector<std::string>& arguments) {
    return testing::runCorvane(arguments, {.timeout = std::chrono::seconds(120)});
}

class RouteCommandTest : public ::testing::Test {
protected:
    // Daemons started by the tests log into the temporary home instead of a shared location.
    RouteCommandTest() { home.setEnv("CORVANE_PROXY_LOG", (home.root() / "proxy.log").string()); }
    // The destructor body runs before `home` is destroyed, so the PID file is still readable; any
    // daemon recorded there gets SIGTERM and is waited for, leaving the port free for the next
    // test.
    ~RouteCommandTest() override {
        if (const auto pid = PidFile::read()) {
            ::kill(*pid, SIGTERM);
            waitUntilGone(*pid);
        }
    }

    static ProcessResult corvane(const std::vector<std::string>& arguments) { return corvaneCommand(arguments); }

    testing::TempHome home;
};

TEST_F(RouteCommandTest, NothingRecordedReportsAndEnsuresNothingOnTheDefaultPort) {
    if (!testing::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace (needs root)";
    const fs::path saved = home.root() / "outputs";
    const int status = testing::runInPrivateNetwork([&] {
        const auto json = corvane({"route", "status", "--json"});
        const auto text = corvane({"route", "status"});
        const auto ensure = corvane({"route", "ensure"});
        // The three runs happen inside the private network, so their outputs are saved to one
        // file, split by a separator byte, and checked after it returns; the statuses are ORed, so
        // the result is 0 only when all three succeed.
        files::writeAtomically(saved, json.out + "\x1e" + text.out + "\x1e" + ensure.out);
        return json.status | text.status | ensure.status;
    });
    ASSERT_EQ(status, 0);
    const auto outputs = testing::fileBytes(saved).value_or("");
    // The JSON report for nothing selected, not applied and not reachable; ensure with nothing
    // recorded prints this same line.
    const std::string nothing =
        RouteStatusReporter::jsonLine(RouteStatusReporter::sharedReport(std::nullopt, false, false, false, {}));
    EXPECT_EQ(outputs, nothing + "\x1e" +
                           "Route:   none selected (port 4000)\nApplied: no\nProxy:   not reachable, owner none\n"
                           "State:   stopped\n\x1e" +
                           nothing);
    // Ensure started no daemon and recorded no selection.
    EXPECT_FALSE(PidFile::read());
    EXPECT_FALSE(fs::exists(RouteStateStore::selectionPath()));
}

TEST_F(RouteCommandTest, SetSwitchesRefusesSafelyRollsBackAndEnsureRestores) {
    const auto port = std::to_string(testing::freeLoopbackPort());
    // "m1,m2" is taken as one model value, and it is recorded and applied as such.
    auto report = reportOf(corvane({"route", "set", "--provider", "ollama", "--model", "m1,m2", "--port", port, "--json"}));
    EXPECT_EQ(report["verification_state"], "models_ready");
    EXPECT_EQ(report["applied"], true);
    EXPECT_EQ(report["applied_model"], "m1,m2");
    EXPECT_EQ(report["owner"], "cli");
    EXPECT_EQ(report["port"], std::stoi(port));

    const auto recorded = testing::fileBytes(RouteStateStore::selectionPath());
    ASSERT_TRUE(recorded);
    const auto record = json::parse(*recorded).as_object();
    // The selection record has exactly four members, among them model and provider.
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(record.at("model"), "m1,m2");
    EXPECT_EQ(record.at("provider"), "ollama");
    EXPECT_EQ(testing::fileMode(RouteStateStore::directory()), 0700u);
    EXPECT_EQ(testing::fileMode(RouteStateStore::lockPath()), 0600u);
    EXPECT_EQ(testing::fileMode(RouteStateStore::selectionPath()), 0600u);
    {
        // A non-blocking exclusive lock succeeds only if the set command released the lock when it
        // finished.
        const int lock = ::open(RouteStateStore::lockPath().c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock was left held";
        ::close(lock);
    }
    const auto daemon = PidFile::read();
    ASSERT_TRUE(daemon);

    // Refusals leave the daemon alone.
    {
        // While this scope holds the store lock, another set is refused with status 64 and the
        // daemon is untouched.
        RouteStateStore::Lock held;
        const auto busy = corvane({"route", "set", "--provider", "ollama", "--model", "m3", "--port", port});
        EXPECT_EQ(busy.status, 64);
        EXPECT_TRUE(busy.err.starts_with("Error: Another route switch is in progress\n")) << busy.err;
    }
    // Port 0 is rejected before anything else: nothing on standard output and the same daemon PID.
    const auto zero = corvane({"route", "set", "--provider", "ollama", "--model", "m3", "--port", "0", "--json"});
    EXPECT_EQ(zero.status, 64);
    EXPECT_TRUE(zero.err.starts_with("Error: Invalid port 0. Use 1-65535.\n")) << zero.err;
    EXPECT_TRUE(zero.out.empty());
    EXPECT_EQ(PidFile::read(), daemon);

    // A provider that start refuses: its envelope is the message, the old route comes back.
    const auto refused = corvane({"route", "set", "--provider", "nosuch", "--model", "m3", "--port", port, "--json"});
    EXPECT_EQ(refused.status, 64);
    EXPECT_TRUE(refused.err.starts_with("Error: {")) << refused.err;
    EXPECT_NE(refused.err.find("\"E001\""), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(testing::fileBytes(RouteStateStore::selectionPath()), recorded);
    report = reportOf(corvane({"route", "status", "--json"}));
    EXPECT_EQ(report["verification_state"], "models_ready");
    const auto rolledBack = PidFile::read();
    ASSERT_TRUE(rolledBack);
    EXPECT_NE(rolledBack, daemon);

    // The sibling route changes nothing of the shared daemon.
    report = reportOf(corvane({"route", "set", "--client", "fernhold", "--provider", "openrouter", "--model", "a/b",
                               "--port", "5000", "--json"}));
    EXPECT_EQ(report["client"], "fernhold");
    EXPECT_EQ(report["verification_state"], "ready");
    EXPECT_TRUE(fs::exists(RouteStateStore::directory() / "fernhold-route.json"));
    EXPECT_EQ(PidFile::read(), rolledBack);
    {
        // While this lease object lives, the fernhold status counts one request in flight; the end
        // of the scope removes it.
        FernholdRequestLease lease({"session-1", "openrouter", "a/b", dates::now()}, RouteStateStore::directory());
        report = reportOf(corvane({"route", "status", "--client", "fernhold", "--json"}));
        EXPECT_EQ(report["verification_state"], "in_flight");
        EXPECT_EQ(report["active_requests"].as_array().size(), 1u);
        const auto text = corvane({"route", "status", "--client", "fernhold"});
        EXPECT_EQ(text.out,
                  "Fernhold model: openrouter / a/b\nActivity: 1 independent request(s) in flight\n"
                  "Transport: temporary independent requests; shared proxy unchanged\n");
    }

    // A killed daemon is brought back by ensure, once.
    ::kill(*rolledBack, SIGKILL);
    waitUntilGone(*rolledBack);
    report = reportOf(corvane({"route", "ensure"}));
    EXPECT_EQ(report["reachable"], true);
    EXPECT_EQ(report["verification_state"], "models_ready");
    const auto restored = PidFile::read();
    ASSERT_TRUE(restored);
    EXPECT_NE(restored, rolledBack);
    report = reportOf(corvane({"route", "ensure", "--json"}));
    EXPECT_EQ(report["verification_state"], "models_ready");
    EXPECT_EQ(PidFile::read(), restored);
}

TEST_F(RouteCommandTest, AForeignListenerIsNeverStopped) {
    // A listener the CLI did not start holds the port.
    testing::FakeModelsServer foreign;
    foreign.setReply(testing::ModelsReply::listing({"m1", "corvane-active"}));
    const auto port = std::to_string(foreign.port());
    const auto result = corvane({"route", "set", "--provider", "ollama", "--model", "m1", "--port", port, "--json"});
    EXPECT_EQ(result.status, 64);
    EXPECT_TRUE(result.err.starts_with("Error: Port " + port +
                                       " is owned by the GUI or an unmanaged listener; refusing to stop it\n"))
        << result.err;
    // The refusal records no selection, and the foreign server still answers probes, since its
    // request count grows.
    EXPECT_FALSE(fs::exists(RouteStateStore::selectionPath()));
    const auto before = foreign.requestCount();
    EXPECT_TRUE(LocalProxyProbe::probe(foreign.port(), 5).reachable);
    EXPECT_GT(foreign.requestCount(), before);
}

// One road that ends or switches the proxy serving "m-alpha" on a port; it returns what it saw.
class ProxyRoad {
public:
    virtual ~ProxyRoad() = default;
    // False when the proxy does not serve.
    virtual bool start(std::uint16_t port) = 0;
    // Runs while an answer streams through the proxy.
    virtual std::string act(std::uint16_t port) = 0;
};

std::string servesText(std::uint16_t port, const std::string& model) {
    // Asks the port for its model list; an unreachable port or a missing model both read "not
    // served".
    const auto models = RouteReadiness::models(port);
    return models && models->contains(model) ? model + " served" : model + " not served";
}

// The stop envelope's status and whether it names `pid`.
std::string stopText(const ProcessResult& result, std::optional<pid_t> pid) {
    const auto envelope = json::tryParseObject(result.out);
    const auto* data = envelope ? json::objectMember(*envelope, "data") : nullptr;
    if (!data) return "no envelope: " + result.out + result.err;
    const auto named = json::intMember(*data, "pid");
    // " of another process" is added when the envelope's pid is missing or differs from the
    // expected PID.
    return std::string(data->at("status").as_string()) + (pid && named == *pid ? "" : " of another process");
}

// The CLI's own daemon, as `route set` runs it.
class DaemonRoad : public ProxyRoad {
public:
    // The daemon's PID is kept in `old`, so later steps can tell the old proxy from its
    // replacement.
    bool start(std::uint16_t port) override {
        if (corvaneCommand({"route", "set", "--provider", "ollama", "--model", "m-alpha", "--port",
                            std::to_string(port)})
                .status != 0)
            return false;
        old = PidFile::read();
        return old.has_value();
    }

protected:
    // Until the old proxy gave up its PID file and its port.
    std::string released(std::uint16_t port) const {
        bool gone = false;
        // Polls up to 500 times at 20 ms, about ten seconds, until the PID file no longer names
        // `old` and the port no longer answers.
        for (int round = 0; round < 500 && !gone; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gone = PidFile::read() != old && !LocalProxyProbe::probe(port, 1).reachable;
        }
        return gone ? "released" : "still held";
    }
    std::string ended() const {
        waitUntilGone(*old);
        return CLIProxyRuntime::processIsAlive(*old) ? "old still running" : "old ended";
    }

    std::optional<pid_t> old;
};

class RouteSetRoad : public DaemonRoad {
public:
    std::string act(std::uint16_t port) override {
        // The switch runs while the stream is still open, so an old process still alive afterwards
        // shows that the switch did not wait for it.
        const auto switched =
            corvaneCommand({"route", "set", "--provider", "ollama", "--model", "m-beta", "--port", std::to_string(port)});
        // The switch did not wait for the old proxy to finish its answer.
        const bool oldStillAnswering = CLIProxyRuntime::processIsAlive(*old);
        const auto current = PidFile::read();
        return std::to_string(switched.status) + switched.err + "\n" +
               (oldStillAnswering ? "old answering" : "old gone") + "\n" +
               (current && current != old ? "new proxy" : "no new proxy") + "\n" + servesText(port, "m-beta");
    }
};

// `corvane stop` lets the answer finish; while the old proxy drains, status calls it draining and
// a second stop only waits for it.
class StopRoad : public DaemonRoad {
public:
    std::string act(std::uint16_t port) override {
        std::optional<ProcessResult> stopped;
        // The first stop runs on its own thread because it lasts until the answer finishes;
        // meanwhile the test watches the release, asks for the status, and runs a second stop,
        // which only finds the draining process.
        std::thread first([&] { stopped = corvaneCommand({"stop", "--json"}); });
        const auto release = released(port);
        const auto status = corvaneCommand({"status", "--port", std::to_string(port), "--json"});
        const auto envelope = json::tryParseObject(status.out);
        const auto* data = envelope ? json::objectMember(*envelope, "data") : nullptr;
        const std::string statusWord =
            data ? std::string(data->at("effective_status").as_string()) : "no envelope: " + status.out;
        const auto second = corvaneCommand({"stop", "--port", std::to_string(port), "--json"});
        first.join();
        return release + "\nstatus " + statusWord + "\nsecond stop " + stopText(second, old) + "\nstop " +
               stopText(*stopped, old) + "\n" + ended();
    }
};

// The proxy as the README's first example starts it: in the foreground and without "--port", so
// it serves the default port and its command line names none.
class DefaultPortStopRoad : public StopRoad {
public:
    bool start(std::uint16_t port) override {
        // Run in the foreground with no --port, so the first output line must name the default
        // port, and the PID file must name this very process.
        proxy = std::make_unique<testing::BackgroundProcess>(
            CORVANE_BINARY, std::vector<std::string>{"start", "--provider", "ollama", "--model", "m-alpha"});
        if (!proxy->firstLine().starts_with("Corvane running on port " + std::to_string(port) + " ")) return false;
        old = PidFile::read();
        return old == proxy->pid();
    }

private:
    std::unique_ptr<testing::BackgroundProcess> proxy;
};

// A closed terminal ends the proxy as a stop does.
class HangUpRoad : public DaemonRoad {
public:
    std::string act(std::uint16_t port) override {
        // The road only sends SIGHUP; the release and the end of the old process show the hang-up
        // acted as a stop.
        const std::string signalled = ::kill(*old, SIGHUP) == 0 ? "signalled" : "not signalled";
        return signalled + "\n" + released(port) + "\n" + ended();
    }
};

// The MCP server's own proxy switched by "proxy_route_set".
class McpRouteSetRoad : public ProxyRoad {
public:
    bool start(std::uint16_t port) override {
        // The port is set in the session defaults, so neither tool call passes a port.
        defaults.port = port;
        return !call(mcp::proxyStartTool, "proxy_start", R"({"provider":"ollama","model":"m-alpha"})").isError;
    }
    std::string act(std::uint16_t port) override {
        const auto result = call(mcp::proxyRestartTool, "proxy_route_set", R"({"provider":"ollama","model":"m-beta"})");
        const auto envelope = json::tryParseObject(result.texts.at(0));
        const auto* data = envelope ? json::objectMember(*envelope, "data") : nullptr;
        return (data ? std::string(data->at("status").as_string()) : result.texts.at(0)) + "\n" +
               servesText(port, "m-beta");
    }

private:
    mcp::ToolResult call(mcp::ToolHandler handler, std::string_view tool, const std::string& arguments) {
        auto object = json::parse(arguments).as_object();
        // Both calls share this road's defaults, state and gate, so the restart tool acts on the
        // proxy that proxy_start began.
        return handler(mcp::ToolCallContext{tool, &object, defaults, state, gate}).settle();
    }

    mcp::SessionDefaults defaults;
    mcp::ProxyState state;
    mcp::LifecycleGate gate;
};

// One parameter per road; `make` builds a fresh road for each run.
struct RoadCase {
    const char* name;
    std::function<std::unique_ptr<ProxyRoad>()> make;
    // What the road saw, line by line.
    std::string saw;
    // Serves the default port rather than a free one.
    bool defaultPort = false;
};

std::vector<RoadCase> roadCases() {
    return {
        {"RouteSet", [] { return std::make_unique<RouteSetRoad>(); },
         "0\nold answering\nnew proxy\nm-beta served"},
        {"Stop", [] { return std::make_unique<StopRoad>(); },
         "released\nstatus draining\nsecond stop stopped_discovered\nstop stopped\nold ended"},
        {"StopOnTheDefaultPort", [] { return std::make_unique<DefaultPortStopRoad>(); },
         "released\nstatus draining\nsecond stop stopped_discovered\nstop stopped\nold ended", true},
        {"HangUp", [] { return std::make_unique<HangUpRoad>(); }, "signalled\nreleased\nold ended"},
        {"McpRouteSet", [] { return std::make_unique<McpRouteSetRoad>(); }, "restarted\nm-beta served"},
    };
}

// Lets GoogleTest print a case by its name rather than by its bytes.
void PrintTo(const RoadCase& road, std::ostream* out) { *out << road.name; }

// Derives from the route fixture, so its temporary home and daemon cleanup apply to every road.
class ProxyRoadTest : public RouteCommandTest, public ::testing::WithParamInterface<RoadCase> {};

// A streamed answer in flight through the proxy while a road ends or switches it: the proxy gives
// the port up at once and the answer still arrives whole, journalled as completed.
TEST_P(ProxyRoadTest, AStreamInFlightCompletes) {
    if (!testing::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace (needs root)";
    const fs::path saved = home.root() / "outcome";
    const int status = testing::runInPrivateNetwork([&] {
        // Ollama's own address, inside this private network only.
        testing::FakeUpstream upstream(2, 11434);
        // Every request the upstream receives gets the same four-chunk event stream, whichever
        // proxy forwards it.
        upstream.setFallback([](const testing::RecordedRequest&) {
            return testing::FakeReply::eventStream(
                testing::chatStreamLines("m-alpha", {"one", " two", " three", " four"}), std::chrono::seconds(1));
        });
        // Only the default-port road needs the fixed default port; the others take a free one.
        const auto port = GetParam().defaultPort ? CorvaneDefaults::defaultPort : testing::freeLoopbackPort();
        const auto portText = std::to_string(port);
        auto road = GetParam().make();
        // A non-zero return makes the outer ASSERT_EQ fail for a road that could not start.
        if (!road->start(port)) return 2;
        std::optional<testing::RawResponse> answer;
        // The client streams its answer on its own thread while the road acts on this one.
        std::thread client([&] {
            testing::RawConnection connection(port);
            connection.send(testing::httpRequest(
                "POST", "/v1/chat/completions",
                {{"Host", "127.0.0.1:" + portText}, {"Content-Type", "application/json"}},
                R"({"model":"m-alpha","stream":true,"messages":[{"role":"user","content":"count"}]})"));
            answer = connection.readResponse(std::chrono::seconds(60));
        });
        // The road acts only after the upstream has received the request, so the stream is in
        // flight.
        const bool streaming = upstream.waitForRequests(1, std::chrono::seconds(10));
        const auto saw = road->act(port);
        client.join();
        std::size_t completed = 0;
        // Exactly one journalled stream with outcome "completed" is expected: the answer that
        // survived the road.
        for (const auto& event : SessionReportStore::readEvents()) {
            if (event.record.streamOutcome == "completed") ++completed;
        }
        files::writeAtomically(saved, std::string(streaming ? "streaming" : "no request") + "\n" + saw + "\n" +
                                          std::to_string(completed) + " completed\n" +
                                          (answer ? std::to_string(answer->status) + "\n" + answer->body
                                                  : "no answer"));
        return 0;
    });
    ASSERT_EQ(status, 0);
    const auto outcome = testing::fileBytes(saved).value_or("");
    // The outcome must read, in order: streaming, the road's own lines, one completed event and
    // HTTP 200, with the final chunk and the end-of-stream marker in the body.
    EXPECT_TRUE(outcome.starts_with("streaming\n" + GetParam().saw + "\n1 completed\n200\n")) << outcome;
    EXPECT_NE(outcome.find(" four"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("data: [DONE]"), std::string::npos) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Roads, ProxyRoadTest, ::testing::ValuesIn(roadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteCommandTest, TheClientIsCheckedExactlyBeforeAnythingElse) {
    // "Wayloft" differs only in case and "fernhold " only by a trailing space, yet both are
    // unknown, since the match is exact.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"route", "status", "--client", "Wayloft"},
             {"route", "set", "--client", "fernhold ", "--provider", "ollama", "--model", "m1"},
         }) {
        const auto result = corvane(words);
        EXPECT_EQ(result.status, 64);
        EXPECT_TRUE(result.err.starts_with("Error: Unknown route client: " + words[3] + "\n")) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
    // The client check comes first, so no route state directory is created.
    EXPECT_FALSE(fs::exists(RouteStateStore::directory()));
}

}  // namespace
}  // namespace corvane::cli
