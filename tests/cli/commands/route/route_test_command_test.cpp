// `corvane route test` through the built binary in a temporary home: refusals before any
// request, a scripted stand-in for the shared proxy on a free port, and, inside a private
// network, the real proxy in front of a fake Ollama on its fixed port 11434.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/private_network.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeUpstream;
using testing::ProcessResult;

// Runs the built `corvane route test` binary in a temporary home and checks its exit status,
// stdout and stderr exactly. Bad limits and mismatched records must be refused before any request
// reaches the proxy port. A queued FakeUpstream plays the shared proxy, so each answer in the
// sequence can be broken in turn: liveness, identity, two chat turns, then identity again. Inside
// a private network namespace the real proxy runs in front of a fake upstream on port 11434. On
// failure every test expects the route lock to be free again and the recorded selection to be
// byte-for-byte unchanged.
constexpr const char* ollamaURL = "http://localhost:11434/v1";
// Expected E050 texts. expectFailure and the JSON envelope checks compare them whole, so any
// change in the command's wording must be made here too.
constexpr const char* toolCallFailed = "Streaming responded, but the test tool call was not completed correctly.";
constexpr const char* continuationFailed = "Tool continuation did not return a completed answer.";
// Expected when the identity answer is not JSON, is a JSON array, or is refused with HTTP 401.
constexpr const char* noIdentity =
    "The running proxy cannot report its applied endpoint. Update/apply the route before testing.";
// Expected when the identity names another model or carries an empty session id.
constexpr const char* identityMismatch =
    "The running route serves a different provider/model or cannot prove its identity. Apply the selected route.";
// Expected for a chunk that carries an error object and for a bare "data:" line with no payload.
constexpr const char* invalidStream = "Invalid streaming response.";
// Expected when the chat answer is a plain JSON body rather than an event stream, and when a chunk
// holds invalid UTF-8.
constexpr const char* incompleteStream = "Streaming ended without a completed response.";

// Builds one event-stream line holding a single chat chunk. finish is spliced in as raw JSON, so
// its default is the literal null and a reason must come already quoted: chunkLine("{}",
// R"("tool_calls")") ends with "delta":{},"finish_reason":"tool_calls"}]}.
std::string chunkLine(const std::string& delta, const std::string& finish = "null") {
    return R"(data: {"id":"c","object":"chat.completion.chunk","model":"m1","choices":[{"index":0,"delta":)" + delta +
           R"(,"finish_reason":)" + finish + "}]}";
}

// Builds one tool_calls entry for the probe tool. arguments is spliced in as raw JSON, so the
// caller passes an already-quoted JSON string. index tells parallel calls apart; the two-calls
// case uses 0 and 1.
std::string probeFragment(const std::string& id, const std::string& arguments, int index = 0) {
    return R"({"index":)" + std::to_string(index) + R"(,"id":")" + id +
           R"(","type":"function","function":{"name":"corvane_route_probe","arguments":)" + arguments + "}}";
}

// The model calls the probe tool once, its arguments cut in two.
FakeReply toolCallReply(const std::string& value = "ok") {
    // The first chunk carries the id and the text {"value":". The second carries only index 0 and
    // the rest of the arguments, so the consumer must join the fragments by index into
    // {"value":"ok"}. Passing "OK" yields a call the command has to reject.
    return FakeReply::eventStream({
        chunkLine(R"({"role":"assistant","tool_calls":[)" + probeFragment("call_probe", R"("{\"value\":")") + "]}"),
        chunkLine(R"({"tool_calls":[{"index":0,"function":{"arguments":"\")" + value + R"(\"}"}}]})"),
        chunkLine("{}", R"("tool_calls")"),
        "data: [DONE]",
    });
}

// A plain text answer. It is the right second turn, or a wrong first turn when sent in place of
// the tool call.
FakeReply answerReply(const std::string& text = "ok") {
    return FakeReply::eventStream(testing::chatStreamLines("m1", {text}));
}

// Body for GET /v1/corvane/route. An empty session tests a missing identity, and a different
// session on the second call tests a proxy that changed mid-check.
FakeReply identityReply(const std::string& session, const std::string& model = "m1",
                        const std::string& provider = "ollama", const std::string& endpoint = ollamaURL) {
    boost::json::object identity{{"provider", provider}, {"model", model}, {"endpoint", endpoint}, {"session_id", session}};
    return FakeReply::json(200, json::write(identity));
}

// Answer to the liveness probe, which is the first request in every queued sequence; an empty
// model list is enough to pass it.
FakeReply modelsReply() { return FakeReply::json(200, R"({"object":"list","data":[]})"); }

// The expectations the command compares against the recorded route. The defaults match
// record("ollama", "m1", ...), so a call with no arguments gets past the record checks.
std::vector<std::string> testArguments(const std::string& provider = "ollama", const std::string& model = "m1",
                                       const std::string& url = ollamaURL) {
    return {"route", "test", "--expected-provider", provider, "--expected-model", model, "--expected-upstream-url", url};
}

// Takes words by value, so the caller's base vector is left unchanged when flags are appended.
std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// Tries a non-blocking exclusive flock on the route lock file. It returns false if the file cannot
// be opened or another process still holds the lock, so true proves the command released it.
// Closing the descriptor drops this probe's own lock.
bool lockIsFree() {
    const int descriptor = ::open(RouteStateStore::lockPath().c_str(), O_RDWR | O_CLOEXEC);
    const bool free = descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    if (descriptor >= 0) ::close(descriptor);
    return free;
}

// Ports in the LISTEN state in this network namespace.
std::set<int> listeningPorts() {
    std::set<int> ports;
    // Both the IPv4 and the IPv6 tables, so a listener on either family is counted.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Discards the column header line.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // The first four columns are the slot, the local and remote address:port pairs, and
            // the connection state.
            fields >> slot >> local >> remote >> state;
            // State 0A is the kernel's listen state. The port after the last colon is hex:
            // "00000000:2CAA" gives 0x2CAA = 11434.
            if (state == "0A") ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// Sends SIGTERM to the process in the pid file, then polls every 50 ms for up to 200 rounds (10 s)
// until it is gone. It returns quietly if there is no pid file or the process outlives the wait.
void stopDaemon() {
    if (const auto pid = PidFile::read()) {
        ::kill(*pid, SIGTERM);
        for (int round = 0; round < 200 && CLIProxyRuntime::processIsAlive(*pid); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Each test gets a fresh TempHome, so route state, the lock and the pid file start empty.
class RouteTestCommandTest : public ::testing::Test {
protected:
    // Points the proxy's log into the temporary home, so a daemon started by a test writes nowhere
    // else.
    RouteTestCommandTest() { home.setEnv("CORVANE_PROXY_LOG", (home.root() / "proxy.log").string()); }
    // Stops any daemon a test started with `route set`, so it does not outlive the test's home.
    ~RouteTestCommandTest() override { stopDaemon(); }

    // environment holds per-run overrides for the child. The 120 s limit only guards the test
    // runner; the command's own timeouts are far shorter.
    static ProcessResult corvane(const std::vector<std::string>& arguments,
                                 std::map<std::string, std::optional<std::string>> environment = {}) {
        return testing::runCorvane(arguments, {.environment = std::move(environment), .timeout = std::chrono::seconds(120)});
    }

    // Writes the selection record the command reads, stamped with the current time. No proxy is
    // started, so the port may have nothing listening.
    static void record(const std::string& provider, const std::string& model, std::uint16_t port) {
        RouteStateStore::save({provider, model, port, dates::now()});
    }

    // Text-mode failure: exit status 1, exactly one error line on stderr, and nothing on stdout.
    static void expectFailure(const ProcessResult& result, const std::string& message) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error [E050]: " + message + "\n");
        EXPECT_EQ(result.out, "");
    }

    testing::TempHome home;
};

// Invalid limits must be refused before the state directory exists, that is, before any lock or
// record is touched.
TEST_F(RouteTestCommandTest, LimitsAreCheckedBeforeAnythingIsCreated) {
    for (const auto& limits : std::vector<std::vector<std::string>>{
             {"--timeout-seconds", "0"},
             {"--timeout-seconds", "-1"},
             {"--timeout-seconds", "inf"},
             {"--max-output-tokens", "127"},
             {"--max-output-tokens", "16385"},
         }) {
        // 127 and 16385 sit one outside the accepted token range, and zero, negative and
        // non-finite timeouts are all refused with the same message.
        expectFailure(corvane(with(testArguments(), limits)), "Use a positive timeout and 128–16384 output tokens.");
    }
    // None of the five refusals created the state directory.
    EXPECT_FALSE(fs::exists(RouteStateStore::directory()));
    // Both ends pass the limits; the missing route is the next thing found.
    for (const char* tokens : {"128", "16384"}) {
        expectFailure(corvane(with(testArguments(), {"--max-output-tokens", tokens, "--timeout-seconds", "0.5"})),
                      "Choose a Wayloft provider and model before testing.");
    }
    // Valid limits get as far as taking the lock, which creates its file, but no selection is
    // written.
    EXPECT_TRUE(fs::exists(RouteStateStore::lockPath()));
    EXPECT_FALSE(fs::exists(RouteStateStore::selectionPath()));
}

// The lock is held by this test process, so the command must give up immediately rather than wait
// for it.
TEST_F(RouteTestCommandTest, ALockHeldElsewhereFailsAtOnceAndStays) {
    files::createPrivateDirectories(RouteStateStore::directory());
    record("ollama", "m1", testing::freeLoopbackPort());
    // Held until the end of the test, through both runs.
    RouteStateStore::Lock held;
    expectFailure(corvane(testArguments()), "Another route switch is in progress.");

    // With --json the error goes to stdout as the envelope and stderr stays empty.
    const auto json = corvane(with(testArguments(), {"--json"}));
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out,
              R"({"command":"route test","error":{"code":"E050","message":"Another route switch is in progress.",)"
              R"("recoverable":true},"next_actions":[],"ok":false,"schema_version":1})"
              "\n");
    // A refused command leaves the lock file in place.
    EXPECT_TRUE(fs::exists(RouteStateStore::lockPath()));
}

TEST_F(RouteTestCommandTest, TheRecordMustBeTheExpectedRouteBeforeAnyRequest) {
    FakeUpstream proxy;  // stands where the recorded route points; must hear nothing
    const auto port = proxy.port();
    struct Case {
        std::optional<std::pair<std::string, std::string>> recorded;  // provider, model
        std::vector<std::string> arguments;
        std::string message;
    };
    // Cases in order: no record; an unknown provider; a provider differing only in case; a
    // recorded "m1,m2" against an expected "m1"; another endpoint path; and an endpoint differing
    // only in case, default port and trailing slash, which passes the endpoint check and fails on
    // the blank key.
    const Case cases[] = {
        {std::nullopt, testArguments(), "Choose a Wayloft provider and model before testing."},
        {std::pair{"nosuch", "m1"}, testArguments("nosuch"), "Choose a Wayloft provider and model before testing."},
        {std::pair{"openrouter", "a/b"}, testArguments("OpenRouter", "a/b", "https://openrouter.ai/api/v1"),
         "Wayloft selection changed. Refresh and test again."},
        {std::pair{"ollama", "m1,m2"}, testArguments("ollama", "m1"), "Wayloft selection changed. Refresh and test again."},
        {std::pair{"ollama", "m1"}, testArguments("ollama", "m1", "http://localhost:11434/v2"),
         "Endpoint mismatch: Wayloft uses http://localhost:11434/v1, while the app expects http://localhost:11434/v2. "
         "Update the CLI or apply the correct route; no inference was sent."},
        {std::pair{"openrouter", "a/b"}, testArguments("openrouter", "a/b", "HTTPS://OPENROUTER.AI:443/api/v1/"),
         "Save the selected provider key first."},
    };
    // The same proxy port serves every case, so a single empty request list at the end covers them
    // all.
    for (const auto& c : cases) {
        std::error_code ignored;
        // Removes the previous case's record, so the nullopt case really has none; a missing file
        // is ignored.
        fs::remove(RouteStateStore::selectionPath(), ignored);
        if (c.recorded) record(c.recorded->first, c.recorded->second, port);
        const auto before = testing::readAll(RouteStateStore::selectionPath());
        // A key of only whitespace counts as no key, which gives the last case its message.
        expectFailure(corvane(c.arguments, {{"OPENROUTER_API_KEY", " \n"}}), c.message);
        // Every refusal leaves the record byte-for-byte as it was.
        EXPECT_EQ(testing::readAll(RouteStateStore::selectionPath()), before);
    }
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_TRUE(lockIsFree());
}

// A daemon that accepts connections but never answers must be reported as unhealthy and left
// running.
TEST_F(RouteTestCommandTest, AFrozenSharedProxyIsUnhealthyAndLeftAlone) {
    const auto port = std::to_string(testing::freeLoopbackPort());
    // Starts the real shared daemon on a free port, which writes the pid file read below.
    const auto set = corvane({"route", "set", "--provider", "ollama", "--model", "m1", "--port", port, "--json"});
    ASSERT_EQ(set.status, 0) << set.err;
    const auto daemon = PidFile::read();
    ASSERT_TRUE(daemon);
    ::kill(*daemon, SIGSTOP);
    // Runs while the daemon is stopped with SIGSTOP. It is resumed afterwards so the destructor's
    // SIGTERM can end it.
    const auto result = corvane(testArguments());
    ::kill(*daemon, SIGCONT);
    expectFailure(result, "The shared proxy is unhealthy. Apply or restart it before testing.");
    // Same pid: the command neither restarted nor replaced the daemon.
    EXPECT_EQ(PidFile::read(), daemon);
}

// A stand-in for the shared proxy answers, in order: the liveness probe, the identity, the
// first turn, the second turn, the identity again.
TEST_F(RouteTestCommandTest, EveryAnswerOfARunningProxyIsJudged) {
    // A single 17 MiB data line, big enough that the command must stop reading with a size error.
    const std::string huge = "data: " + std::string(17 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::string message;
    };
    // Each reply list ends at the answer the command must stop on. That lets the request count
    // below prove nothing further was sent.
    const Case cases[] = {
        {"session changed", {modelsReply(), identityReply("A"), toolCallReply(), answerReply(), identityReply("B")},
         "The running proxy changed during the check. Test again."},
        {"identity not JSON", {modelsReply(), FakeReply::text(200, "route")}, noIdentity},
        {"identity not an object", {modelsReply(), FakeReply::json(200, "[]")}, noIdentity},
        {"identity refused", {modelsReply(), FakeReply::json(401, R"({"error":"no"})")}, noIdentity},
        {"identity of another model", {modelsReply(), identityReply("A", "m2")}, identityMismatch},
        {"identity without session", {modelsReply(), identityReply("")}, identityMismatch},
        {"chat failed", {modelsReply(), identityReply("A"), FakeReply::json(500, "{}")},
         "Wayloft streaming request failed (HTTP 500)."},
        {"not an event stream", {modelsReply(), identityReply("A"), FakeReply::json(200, testing::chatCompletionBody("m1", "ok"))},
         incompleteStream},
        {"error chunk", {modelsReply(), identityReply("A"), FakeReply::eventStream({chunkLine(R"({"content":"o"})"), R"(data: {"error":{"message":"boom"}})", "data: [DONE]"})},
         invalidStream},
        {"empty data line", {modelsReply(), identityReply("A"), FakeReply::eventStream({"data:", "data: [DONE]"})}, invalidStream},
        {"invalid UTF-8 chunk", {modelsReply(), identityReply("A"), FakeReply::eventStream({"data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}", "data: [DONE]"})},
         incompleteStream},
        {"huge line", {modelsReply(), identityReply("A"), FakeReply::eventStream({huge})}, "response too large"},
        {"text instead of a tool call", {modelsReply(), identityReply("A"), answerReply()}, toolCallFailed},
        {"two tool calls", {modelsReply(), identityReply("A"), FakeReply::eventStream({chunkLine(R"({"tool_calls":[)" + probeFragment("a", R"("{\"value\":\"ok\"}")") + "," + probeFragment("b", R"("{\"value\":\"ok\"}")", 1) + "]}", R"("tool_calls")"), "data: [DONE]"})},
         toolCallFailed},
        {"value in other case", {modelsReply(), identityReply("A"), toolCallReply("OK")}, toolCallFailed},
        {"tool called again", {modelsReply(), identityReply("A"), toolCallReply(), toolCallReply()}, continuationFailed},
        {"blank answer", {modelsReply(), identityReply("A"), toolCallReply(), answerReply(" \n ")}, continuationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy per case, so no queued reply or recorded request carries over.
        FakeUpstream proxy;
        // Once for the text run, once for the --json run.
        for (int run = 0; run < 2; ++run)
            for (const auto& reply : c.replies) proxy.enqueue(reply);
        // Points the record at this case's proxy, overwriting the previous case's port.
        record("ollama", "m1", proxy.port());
        const auto before = testing::readAll(RouteStateStore::selectionPath());
        expectFailure(corvane(testArguments()), c.message);
        const auto json = corvane(with(testArguments(), {"--json"}));
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.err, "");
        const auto envelope = json::tryParseObject(json.out);
        ASSERT_TRUE(envelope) << json.out;
        const boost::json::object error{{"code", "E050"}, {"message", c.message}, {"recoverable", true}};
        EXPECT_EQ(envelope->at("error"), boost::json::value(error));
        // Two runs each consume exactly their list. Fewer requests would leave replies queued;
        // more would hit an empty queue.
        EXPECT_EQ(proxy.requests().size(), 2 * c.replies.size());
        EXPECT_EQ(testing::readAll(RouteStateStore::selectionPath()), before);
        // Released after both the text run and the --json run.
        EXPECT_TRUE(lockIsFree());
    }
}

// A proxy that goes silent on the first chat turn must be cut off by --timeout-seconds.
TEST_F(RouteTestCommandTest, AStalledProxyFailsWithinTheTimeLimit) {
    FakeUpstream proxy;
    // Liveness and identity succeed, so the stall happens inside the streaming request.
    for (auto&& reply : {modelsReply(), identityReply("A"), FakeReply::silent()}) proxy.enqueue(reply);
    record("ollama", "m1", proxy.port());
    const auto started = std::chrono::steady_clock::now();
    // 1.5 s is a fractional limit the command must honour.
    const auto result = corvane(with(testArguments(), {"--timeout-seconds", "1.5"}));
    // The limit given, not the 45 s one the command has without it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error [E050]: ")) << result.err;
    // Only the code prefix and the words "timed out" are checked, since the rest of the text may
    // vary.
    EXPECT_NE(result.err.find("timed out"), std::string::npos) << result.err;
    EXPECT_TRUE(lockIsFree());
}

// A cloud route is checked through the proxy, which is called with the local master key.
TEST_F(RouteTestCommandTest, ACloudRouteIsAskedWithTheLocalCredential) {
    FakeUpstream proxy;
    const std::string endpoint = "https://openrouter.ai/api/v1";
    // The same session "A" before and after, so the identity check passes on both ends.
    for (auto&& reply : {modelsReply(), identityReply("A", "a/b", "openrouter", endpoint), toolCallReply(), answerReply(),
                         identityReply("A", "a/b", "openrouter", endpoint)}) {
        proxy.enqueue(reply);
    }
    record("openrouter", "a/b", proxy.port());
    // The provider key comes from the environment and is not blank, so the key check passes.
    const auto result = corvane(testArguments("openrouter", "a/b", endpoint), {{"OPENROUTER_API_KEY", "sk-or-test"}});
    ASSERT_EQ(result.status, 0) << result.err;
    // A proxy listens on the recorded port, so the check runs through it and reports
    // running_shared_route.
    EXPECT_EQ(result.out, "Wayloft route verified: openrouter / a/b, https://openrouter.ai/api/v1 (running_shared_route)\n");

    // The key the command sends to the proxy is read back through the same secrets provider.
    const auto credential = SecretsProviderFactory::make()->get("LITELLM_MASTER_KEY");
    ASSERT_TRUE(credential);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 5u);
    // Starts at 1: the liveness probe at index 0 is not checked for the header.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + *credential) << requests[i].target;
    }
    // After liveness: identity, first turn, second turn, identity again.
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /v1/corvane/route");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /v1/chat/completions");
    // The request names the proxy's alias "corvane-active", not the model, and uses 2048 output
    // tokens when --max-output-tokens is absent.
    EXPECT_EQ(json::parse(requests[2].body), json::parse(R"({
        "model": "corvane-active", "stream": true, "max_tokens": 2048,
        "messages": [{"role": "user", "content": "Call corvane_route_probe with value ok. Wait for the tool result, then reply with exactly ok."}],
        "tools": [{"type": "function", "function": {"name": "corvane_route_probe",
            "description": "Return the supplied value for a connection test.",
            "parameters": {"type": "object", "properties": {"value": {"type": "string"}}, "required": ["value"]}}}]})"));
    // The second turn resends the user prompt, the rebuilt assistant message and the tool result.
    const auto second = json::parse(requests[3].body).as_object().at("messages").as_array();
    ASSERT_EQ(second.size(), 3u);
    // The first reply rebuilt as one message: fragments merged, "index" gone.
    EXPECT_EQ(second[1], json::parse(R"({"role":"assistant","content":"","tool_calls":[{"type":"function",)"
                                     R"("id":"call_probe","function":{"name":"corvane_route_probe",)"
                                     R"("arguments":"{\"value\":\"ok\"}"}}]})"));
    // The tool result echoes the probe value under the call's id.
    EXPECT_EQ(second[2], json::parse(R"({"role":"tool","tool_call_id":"call_probe","content":"ok"})"));
}

// Ollama's built-in base URL is the only one the route can name, so its fake takes the fixed
// port 11434, inside a network namespace of its own.
TEST_F(RouteTestCommandTest, ProvesTheRouteEndToEndThroughATemporaryAndTheSharedProxy) {
    // Without a private namespace the fixed port could clash with the host, so the test is
    // skipped.
    if (!testing::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace (needs root)";
    // The lambda's status carries the failures out of the namespace: nonzero when any expectation
    // inside failed.
    const int status = testing::runInPrivateNetwork([&] {
        FakeUpstream ollama(1, 11434);
        const auto port = testing::freeLoopbackPort();
        // Nothing listens on this port, so the command must bring up its own proxy for the check.
        record("ollama", "m1,m2", port);
        const auto recorded = testing::readAll(RouteStateStore::selectionPath());
        // Upper-case scheme and host plus a trailing slash still match the recorded endpoint after
        // normalisation.
        const auto words = testArguments("ollama", "m1,m2", "HTTP://LOCALHOST:11434/v1/");

        // Nothing runs on the route's port: a temporary proxy carries the check and goes again.
        ollama.enqueue(toolCallReply());
        // The first turn gets the tool call and the second the text answer.
        ollama.enqueue(answerReply());
        // Reported as temporary_startup_probe, since no shared proxy was running.
        auto result = corvane(words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Wayloft route verified: ollama / m1,m2, http://localhost:11434/v1 (temporary_startup_probe)\n");
        auto requests = ollama.requests();
        EXPECT_EQ(requests.size(), 2u);
        for (const auto& request : requests) {
            const auto body = json::parse(request.body).as_object();
            // Upstream sees the model "m1", not the recorded "m1,m2" nor the proxy alias.
            EXPECT_EQ(body.at("model"), "m1");
            EXPECT_EQ(body.at("stream"), true);
            EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), "corvane_route_probe");
        }
        // Guards the index below when the count expectation above has already failed.
        if (requests.size() == 2) {
            const auto second = json::parse(requests[1].body);
            const auto& messages = second.at("messages").as_array();
            EXPECT_EQ(messages.back(), json::parse(R"({"role":"tool","tool_call_id":"call_probe","content":"ok"})"));
        }
        EXPECT_EQ(testing::readAll(RouteStateStore::selectionPath()), recorded);
        // Only the fake upstream still listens, so the temporary proxy closed its port.
        EXPECT_EQ(listeningPorts(), std::set<int>{11434});
        // No pid file: the temporary proxy was not left behind as a daemon.
        EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));

        // A provider that answers with text, or calls the tool again: the E050 texts, and with
        // --json only the envelope.
        ollama.enqueue(answerReply());
        // Text on the first turn fails the tool-call check.
        expectFailure(corvane(words), toolCallFailed);
        // A second tool call, on the continuation turn, fails that turn. With --json only the
        // envelope is printed.
        ollama.enqueue(toolCallReply());
        ollama.enqueue(toolCallReply());
        result = corvane(with(words, {"--json"}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, std::string(R"({"command":"route test","error":{"code":"E050","message":")") +
                                  continuationFailed +
                                  R"(","recoverable":true},"next_actions":[],"ok":false,"schema_version":1})" "\n");

        // Another path is another endpoint: refused before any inference.
        ollama.clearRequests();
        // Refused on the endpoint alone, before any inference.
        expectFailure(corvane(testArguments("ollama", "m1,m2", "http://localhost:11434/v2")),
                      "Endpoint mismatch: Wayloft uses http://localhost:11434/v1, while the app expects "
                      "http://localhost:11434/v2. Update the CLI or apply the correct route; no inference was sent.");
        // Cleared above, so an empty list proves this run sent nothing upstream.
        EXPECT_TRUE(ollama.requests().empty());

        // The shared proxy itself, once the route is applied.
        const auto set = corvane({"route", "set", "--provider", "ollama", "--model", "m1,m2", "--port",
                                  std::to_string(port)});
        // Starts the shared daemon on the recorded port.
        EXPECT_EQ(set.status, 0) << set.err;
        ollama.enqueue(toolCallReply());
        ollama.enqueue(answerReply());
        // With a proxy on the recorded port the transport is running_shared_route, and all five
        // checks are listed.
        result = corvane(with(words, {"--json"}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out,
                  R"({"command":"route test","data":{"endpoint":"http://localhost:11434/v1","model":"m1,m2",)"
                  R"("provider":"ollama","transport":"running_shared_route","verifiedChecks":["endpoint",)"
                  R"("active_model_alias","streaming","tool_call","tool_continuation"]},"next_actions":[],"ok":true,)"
                  R"("schema_version":1})"
                  "\n");
        // Stops the daemon inside the namespace before the lambda returns.
        stopDaemon();
        // Flushes so output buffered inside the namespace is not lost.
        std::fflush(stdout);
        // Reports whether any expectation inside the namespace failed.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    // The failures themselves were printed inside the namespace; this only turns them into a
    // failure here.
    EXPECT_EQ(status, 0) << "see the failures reported above";
}

}  // namespace
}  // namespace corvane::cli
