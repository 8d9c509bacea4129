// The proxy lifecycle tools and the route switch, called in-process against the fake upstream
// in a temporary home.
#include "cli/mcp/lifecycle_tools.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/format/json.hpp"
#include "core/records/session_stats.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/http_test_client.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;

std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

bool answers(std::uint16_t port) { return LocalProxyProbe::probe(port, 1.5).reachable; }

class LifecycleToolsTest : public ::testing::Test {
protected:
    LifecycleToolsTest() {
        // Configured providers count environment keys.
        for (const auto& provider : UpstreamProvider::allCases()) {
            if (const auto name = provider.secretKey()) home.setEnv(std::string(*name), std::nullopt);
        }
        home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", std::nullopt);
        defaults.port = 0;
        defaults.upstreamURL = upstream.baseURL();
    }

    ToolResult call(ToolHandler handler, std::string_view tool, const std::string& arguments = "") {
        boost::json::object object;
        if (!arguments.empty()) object = json::parse(arguments).as_object();
        return handler(ToolCallContext{tool, arguments.empty() ? nullptr : &object, defaults, state, gate}).settle();
    }
    ToolResult start(const std::string& arguments = R"({"provider":"ollama","model":"fake-model"})") {
        return call(proxyStartTool, "proxy_start", arguments);
    }
    ToolResult restart(const std::string& arguments) { return call(proxyRestartTool, "proxy_restart", arguments); }
    ToolResult routeSet(const std::string& arguments) { return call(proxyRestartTool, "proxy_route_set", arguments); }

    static boost::json::object envelope(const ToolResult& result) { return json::parse(result.texts.at(0)).as_object(); }
    static boost::json::value data(const ToolResult& result) {
        EXPECT_FALSE(result.isError) << result.texts.at(0);
        return envelope(result).at("data");
    }
    static boost::json::object error(const ToolResult& result) {
        EXPECT_TRUE(result.isError) << result.texts.at(0);
        return envelope(result).at("error").as_object();
    }
    static std::vector<std::string> actionIDs(const ToolResult& result) {
        std::vector<std::string> ids;
        const auto read = envelope(result);
        for (const auto& action : read.at("next_actions").as_array()) {
            ids.emplace_back(action.at("id").as_string());
        }
        return ids;
    }
    std::uint16_t runningPort() const { return state.currentPort().value_or(0); }
    void storeKeys(const std::string& json) { testing::writeRaw(home.secretsDir() / "secrets.json", json); }

    testing::TempHome home;
    testing::FakeUpstream upstream;
    SessionDefaults defaults;
    ProxyState state{"mcp-session", std::make_shared<SessionStats>(std::nullopt, "mcp", "mcp-session")};
    LifecycleGate gate;
};

TEST_F(LifecycleToolsTest, ArgumentsAreReadInOrderAndTheFirstRejectionAnswers) {
    const struct {
        ToolHandler handler;
        const char* tool;
        const char* arguments;
        const char* code;
        const char* message;
    } cases[] = {
        {proxyStartTool, "proxy_start", R"({"port":"4000"})", "E030", "Invalid port argument. Expected integer 0 or 1024-65535."},
        {proxyStartTool, "proxy_start", R"({"port":80,"model":5})", "E030", "Invalid port 80. Use 1024-65535, or 0 for auto-assign."},
        {proxyStartTool, "proxy_start", R"({"provider":"OpenAI","key":5})", "E035", "Invalid key argument. Expected string."},
        {proxyStartTool, "proxy_start", R"({"provider":"OpenAI","url":false})", "E035", "Invalid url argument. Expected string."},
        {proxyStartTool, "proxy_start", R"({"provider":"OpenAI","model":5})", "E035", "Invalid model argument. Expected string."},
        {proxyStartTool, "proxy_start", R"({"provider":"OpenAI","prompt_caching":"sometimes"})", "E050", "Invalid prompt_caching value."},
        {proxyStartTool, "proxy_start", R"({"provider":"OpenAI"})", "E001", "Unknown provider: OpenAI."},
        {proxyStartTool, "proxy_start", R"({"provider":null})", "E001", "Invalid provider argument. Expected provider string."},
        {proxyRestartTool, "proxy_restart", R"({"provider":["ollama"],"model":"m"})", "E001", "Invalid provider argument. Expected provider string."},
        {proxyRestartTool, "proxy_restart", R"({"port":65536})", "E030", "Invalid port argument. Expected integer 0 or 1024-65535."},
        {proxyRestartTool, "proxy_route_set", "", "E049", "model is required"},
        {proxyRestartTool, "proxy_route_set", R"({"provider":"OpenAI"})", "E049", "model is required"},
        {proxyRestartTool, "proxy_route_set", R"({"provider":7,"model":7})", "E035", "Invalid model argument. Expected string."},
        {proxyRestartTool, "proxy_route_set", R"({"model":"fake-model"})", "E049", "provider is required"},
        {proxyRestartTool, "proxy_route_set", R"({"model":"fake-model","provider":"OpenAI"})", "E001", "Unknown provider: OpenAI."},
        {proxyRestartTool, "proxy_route_set", R"({"model":"m","provider":"ollama","port":1.5})", "E030", "Invalid port argument. Expected integer 0 or 1024-65535."},
        {proxyStatusTool, "proxy_status", R"({"port":-1})", "E030", "Invalid port argument. Expected integer 0 or 1024-65535."},
    };
    for (const auto& each : cases) {
        const auto result = call(each.handler, each.tool, each.arguments);
        const auto refusal = error(result);
        EXPECT_EQ(refusal.at("code"), each.code) << each.tool << " " << each.arguments;
        EXPECT_EQ(refusal.at("message"), each.message) << each.tool << " " << each.arguments;
        EXPECT_EQ(envelope(result).at("tool"), each.tool);
        EXPECT_EQ(refusal.at("recoverable"), false);
        if (std::string(each.code) == "E001" || std::string(each.message) == "provider is required") {
            EXPECT_TRUE(refusal.at("suggestion").as_string().starts_with("Valid providers: zai, openrouter, "));
        }
    }
    EXPECT_FALSE(state.currentPort());
}

TEST_F(LifecycleToolsTest, PreparationRefusalsNameTheNextCall) {
    const auto none = start("{}");
    EXPECT_EQ(error(none).at("message"), "No configured provider API keys were found.");
    EXPECT_EQ(error(none).at("recoverable"), true);
    EXPECT_EQ(actionIDs(none), (std::vector<std::string>{"auth_set", "add_provider"}));

    const auto openai = start(R"({"provider":"openai","url":"https://api.openai.com/v1"})");
    EXPECT_EQ(error(openai).at("code"), "E004");
    EXPECT_EQ(error(openai).at("suggestion"), "Pass a key parameter, set OPENAI_API_KEY, or store it with auth_set.");
    EXPECT_EQ(envelope(openai).at("next_actions"),
              json::parse(R"([{"arguments":{"allow_secret_write":true,"provider":"openai"},"destructive":false,)"
                          R"("id":"auth_set_openai","kind":"mcp_tool","tool":"auth_set"}])"));

    const auto foreign = start(R"({"provider":"openai","key":"sk-1","url":"https://example.invalid/v1"})");
    EXPECT_EQ(error(foreign).at("code"), "E050");
    EXPECT_EQ(error(foreign).at("message"), "Invalid upstream URL override for provider openai: https://example.invalid/v1");
    const auto withPassword = start(R"({"provider":"openai","key":"sk-1","url":"https://u:s3cretpw@example.invalid/v1"})");
    EXPECT_EQ(error(withPassword).at("message"),
              "Invalid upstream URL override for provider openai: https://u:***@example.invalid/v1");
    EXPECT_EQ(withPassword.texts.at(1), error(withPassword).at("message").as_string());

    const auto closed = start(R"({"provider":"ollama","url":"http://127.0.0.1:)" +
                              std::to_string(testing::freeLoopbackPort()) + R"(/v1"})");
    EXPECT_EQ(error(closed).at("code"), "E005");
    EXPECT_TRUE(error(closed).at("message").as_string().starts_with("Failed to discover upstream models for ollama: "));
    EXPECT_EQ(error(closed).at("suggestion"), "Check the upstream URL, verify the server is reachable, or pass model explicitly.");

    upstream.enqueue(FakeReply::json(200, R"({"object":"list","data":[]})"));
    EXPECT_EQ(error(start(R"({"provider":"ollama"})")).at("code"), "E049");

    storeKeys(R"({"OPENAI_API_KEY":"sk-a","OPENROUTER_API_KEY":"sk-b"})");
    defaults.upstreamURL.reset();
    const auto choice = call(proxyRestartTool, "proxy_restart", R"({"model":"m","port":4321})");
    EXPECT_EQ(error(choice).at("message"), "Choose which configured provider Corvane should use.");
    EXPECT_EQ(envelope(choice).at("next_actions").as_array().at(1),
              json::parse(R"({"arguments":{"model":"m","port":4321,"provider":"openai"},"destructive":false,)"
                          R"("id":"proxy_restart_with_openai","kind":"mcp_tool","tool":"proxy_restart"})"));
    EXPECT_EQ(actionIDs(choice), (std::vector<std::string>{"proxy_restart_with_openrouter", "proxy_restart_with_openai",
                                                           "auth_set", "add_provider"}));
    EXPECT_FALSE(state.currentPort());
}

TEST_F(LifecycleToolsTest, AnUnusableCredentialStoreFailsTheCallWithoutAResult) {
    // With an upstream key the local proxy credential must be stored, and cannot be.
    fs::remove_all(home.secretsDir());
    testing::writeRaw(home.secretsDir(), "not a folder");
    state.sessionStats->record("m", 1, 2, 3);
    EXPECT_ANY_THROW(start(R"({"provider":"openai","key":"sk-test","model":"gpt-test"})"));
    EXPECT_ANY_THROW(restart(R"({"provider":"openai","key":"sk-test","model":"gpt-test"})"));
    EXPECT_FALSE(state.currentPort());
    // The start had zeroed the counters before it failed.
    EXPECT_EQ(state.sessionStats->snapshot().totalRequests, 0);
}

TEST_F(LifecycleToolsTest, StartServesOnTheBoundPortAndASecondStartLeavesItRunning) {
    state.sessionStats->record("fake-model", 10, 20, 5);
    const auto started = start(R"({"provider":"ollama","model":"fake-model","port":0})");
    const auto port = runningPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(data(started), json::parse(R"({"status":"started","port":)" + std::to_string(port) +
                                         R"(,"provider":"ollama","model":"fake-model"})"));
    EXPECT_EQ(started.texts.at(1), "Corvane started on port " + std::to_string(port) +
                                       " -> Ollama [fake-model].\nXcode is NOT yet configured. Call "
                                       "xcode_config_install (port: " + std::to_string(port) +
                                       ") to route Xcode through Corvane.");
    EXPECT_EQ(actionIDs(started), std::vector<std::string>{"authorize_xcode_config_install"});
    EXPECT_EQ(state.sessionStats->snapshot().totalRequests, 0);
    EXPECT_TRUE(answers(port));

    state.sessionStats->record("fake-model", 10, 20, 5);
    const auto again = start(R"({"provider":"ollama","model":"other"})");
    EXPECT_EQ(error(again).at("code"), "E002");
    EXPECT_EQ(text(error(again).at("message")),
              "Corvane is already running on port " + std::to_string(port) + " -> ollama [fake-model].");
    EXPECT_EQ(error(again).at("recoverable"), true);
    EXPECT_EQ(actionIDs(again), std::vector<std::string>{"restart_proxy"});
    // The refused start zeroed the running proxy's counters all the same.
    EXPECT_EQ(state.sessionStats->snapshot().totalRequests, 0);
    EXPECT_EQ(runningPort(), port);
    EXPECT_TRUE(answers(port));
}

TEST_F(LifecycleToolsTest, StartWithoutModelCountsDiscoveredModelsAndOnAHeldPortFails) {
    upstream.enqueue(FakeReply::json(200, R"({"object":"list","data":[{"id":"a"},{"id":"b"}]})"));
    const auto discovered = start(R"({"provider":"ollama"})");
    EXPECT_NE(discovered.texts.at(1).find(" -> Ollama [2 discovered model(s)].\n"), std::string::npos);
    EXPECT_FALSE(data(discovered).as_object().contains("model"));
    call(proxyStopTool, "proxy_stop");

    // A list of blanks and commas names no model: they are discovered, the text keeps what was sent.
    upstream.enqueue(FakeReply::json(200, R"({"object":"list","data":[{"id":"a"}]})"));
    const auto blanks = start(R"({"provider":"ollama","model":" , ,"})");
    EXPECT_EQ(data(blanks).at("model"), " , ,");
    EXPECT_NE(blanks.texts.at(1).find(" -> Ollama [ , ,].\n"), std::string::npos);
    EXPECT_EQ(state.currentModel(), "a");
    call(proxyStopTool, "proxy_stop");

    testing::FakeUpstream holder;
    const auto held = start(R"({"provider":"ollama","model":"m","port":)" + std::to_string(holder.port()) + "}");
    EXPECT_EQ(error(held).at("code"), "E003");
    EXPECT_EQ(error(held).at("message"), "Failed to start: Bind failed: Address already in use.");
    EXPECT_EQ(text(error(held).at("suggestion")), "Check if port " + std::to_string(holder.port()) +
                                                " is already in use. If the port is free, inspect the error detail "
                                                "above for local network or sandbox restrictions.");
    EXPECT_FALSE(state.currentPort());
    EXPECT_FALSE(gate.busy());
}

TEST_F(LifecycleToolsTest, StopReportsXcodeRoutingWithoutChangingIt) {
    const auto nothing = call(proxyStopTool, "proxy_stop");
    EXPECT_EQ(error(nothing).at("code"), "E010");
    EXPECT_EQ(error(nothing).at("message"), "Corvane is not running. Nothing to stop.");
    EXPECT_EQ(error(nothing).at("recoverable"), false);

    start();
    const auto port = runningPort();
    const auto stopped = call(proxyStopTool, "proxy_stop");
    EXPECT_EQ(data(stopped), json::parse(R"({"status":"stopped"})"));
    EXPECT_EQ(stopped.texts.at(1), "Corvane stopped. Xcode config is not installed.");
    EXPECT_TRUE(actionIDs(stopped).empty());
    EXPECT_FALSE(answers(port));

    start();
    const std::string settings = R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1"}})";
    testing::writeRaw(XcodeConfigManager::settingsFileURL(), settings);
    home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", " Yes ");
    const auto installed = call(proxyStopTool, "proxy_stop");
    EXPECT_EQ(installed.texts.at(1),
              "Corvane stopped. Xcode config is still installed \u2014 remove it only after the user explicitly "
              "confirms they want direct Anthropic routing restored.");
    EXPECT_EQ(actionIDs(installed), std::vector<std::string>{"remove_xcode_config"});
    EXPECT_EQ(testing::readAll(XcodeConfigManager::settingsFileURL()), settings);
}

TEST_F(LifecycleToolsTest, StatusTellsWhoServesThePort) {
    const auto idle = testing::freeLoopbackPort();
    const auto stopped = data(call(proxyStatusTool, "proxy_status", R"({"port":)" + std::to_string(idle) + "}"));
    EXPECT_EQ(stopped.at("effective_status"), "stopped");
    EXPECT_EQ(stopped.at("running"), false);
    EXPECT_EQ(stopped.at("process"), json::parse(R"({"managed":false,"owner":"none"})"));
    EXPECT_EQ(stopped.at("http").at("port"), idle);
    EXPECT_TRUE(stopped.at("http").as_object().contains("error"));

    // Anything answering 200 on /v1/models that this process did not start.
    const auto foreign = call(proxyStatusTool, "proxy_status", R"({"port":)" + std::to_string(upstream.port()) + "}");
    EXPECT_EQ(data(foreign).at("effective_status"), "running_unmanaged");
    EXPECT_EQ(data(foreign).at("process").at("owner"), "external_or_gui");
    EXPECT_EQ(foreign.texts.at(1), "Corvane status: running_unmanaged.");

    start();
    // The in-process proxy's port wins over the requested one.
    const auto running = data(call(proxyStatusTool, "proxy_status", R"({"port":)" + std::to_string(idle) + "}"));
    EXPECT_EQ(running.at("effective_status"), "running");
    EXPECT_EQ(running.at("process"), json::parse(R"({"managed":true,"owner":"mcp"})"));
    EXPECT_EQ(running.at("http").at("port"), runningPort());
    EXPECT_EQ(running.at("http").at("models_count"), 2);  // fake-model and corvane-active
}

TEST_F(LifecycleToolsTest, RestartReplacesTheProxyOrPutsTheOldOneBackOnItsPort) {
    const auto fresh = restart(R"({"provider":"ollama","model":"a,b"})");
    EXPECT_EQ(data(fresh).at("status"), "restarted");
    EXPECT_EQ(data(fresh).at("model"), "a,b");
    const auto first = runningPort();
    EXPECT_EQ(fresh.texts.at(1), "Corvane restarted on port " + std::to_string(first) +
                                     " -> Ollama [a,b].\nCall xcode_config_install (port: " + std::to_string(first) +
                                     ") to update Xcode routing.");
    state.sessionStats->record("a", 1, 2, 3);

    // Taken by another listener: the old proxy comes back on the port it had bound, not a new one.
    testing::FakeUpstream holder;
    const auto refused = restart(R"({"model":"c","port":)" + std::to_string(holder.port()) + "}");
    EXPECT_EQ(error(refused).at("code"), "E003");
    EXPECT_EQ(error(refused).at("message"), "Failed to restart: Bind failed: Address already in use.");
    EXPECT_EQ(runningPort(), first);
    EXPECT_EQ(state.currentModel(), "a");
    EXPECT_TRUE(answers(first));

    // Same port, no provider: the running provider is kept, its model is not.
    upstream.enqueue(FakeReply::json(200, R"({"object":"list","data":[{"id":"x"},{"id":"y"},{"id":"z"}]})"));
    const auto same = restart(R"({"port":)" + std::to_string(first) + "}");
    EXPECT_EQ(data(same).at("provider"), "ollama");
    EXPECT_NE(same.texts.at(1).find(" -> Ollama [3 discovered model(s)].\n"), std::string::npos);
    EXPECT_EQ(runningPort(), first);
    EXPECT_EQ(state.currentModel(), "x");
    EXPECT_EQ(state.sessionStats->snapshot().totalRequests, 1);
}

TEST_F(LifecycleToolsTest, RestartsSentTogetherRunOneAfterTheOther) {
    start();
    std::vector<std::future<ToolResult>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [this, i] {
            return restart(R"({"provider":"ollama","model":"m)" + std::to_string(i) + R"("})");
        }));
    }
    for (auto& each : calls) EXPECT_EQ(data(each.get()).at("status"), "restarted");
    EXPECT_TRUE(answers(runningPort()));
    EXPECT_FALSE(gate.busy());
}

// Answers in flight through a restart, streamed and buffered, arrive whole from the old proxy
// while the new one serves the port, and each is counted once.
TEST_F(LifecycleToolsTest, ARestartLetsTheAnswersInFlightFinish) {
    testing::FakeUpstream slow(8);
    slow.setFallback([](const testing::RecordedRequest& request) {
        if (request.body.find(R"("stream":true)") != std::string::npos) {
            return FakeReply::eventStream(testing::chatStreamLines("fake-model", {"one", " two", " three"}),
                                          std::chrono::milliseconds(300));
        }
        auto reply = FakeReply::json(200, testing::chatCompletionBody("fake-model", "whole"));
        reply.delayBeforeHead = std::chrono::seconds(1);
        return reply;
    });
    defaults.upstreamURL = slow.baseURL();
    start();
    const auto port = runningPort();
    std::vector<std::future<std::optional<testing::RawResponse>>> answers;
    for (int i = 0; i < 8; ++i) {
        const bool streamed = i % 2 == 0;
        answers.push_back(std::async(std::launch::async, [port, streamed] {
            testing::RawConnection client(port);
            client.send(testing::httpRequest(
                "POST", "/v1/chat/completions",
                {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
                std::string(R"({"model":"fake-model",)") + (streamed ? R"("stream":true,)" : "") +
                    R"("messages":[{"role":"user","content":"count"}]})"));
            return client.readResponse(std::chrono::seconds(30));
        }));
    }
    ASSERT_TRUE(slow.waitForRequests(8, std::chrono::seconds(10)));
    EXPECT_EQ(data(restart(R"({"provider":"ollama","model":"fake-model","port":)" + std::to_string(port) + "}"))
                  .at("status"),
              "restarted");
    EXPECT_EQ(runningPort(), port);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto answer = answers[i].get();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200) << i;
        EXPECT_NE(answer->body.find(i % 2 == 0 ? "data: [DONE]" : "whole"), std::string::npos) << answer->body;
    }
    EXPECT_EQ(state.sessionStats->snapshot().totalRequests, 8);
}

TEST_F(LifecycleToolsTest, RouteSetRecordsTheBoundPortUnderTheRouteLock) {
    start();
    const auto before = runningPort();
    fs::create_directories(home.configDir());
    {
        const auto lockFile = home.configDir() / "route.lock";
        RouteStateStore::Lock held(lockFile);
        // The switch's one try at the lock ends with its descriptor closed, and only then is the
        // lock given back: a switch that waits for the lock, or tries it again, takes it then.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, lockFile.c_str(), IN_CLOSE), 0);
        auto pending =
            std::async(std::launch::async, [this] { return routeSet(R"({"provider":"ollama","model":"next"})"); });
        pollfd tried{watch, POLLIN, 0};
        EXPECT_EQ(::poll(&tried, 1, 60'000), 1) << "the switch never gave up its try at the lock";
        ::close(watch);
        held.release();
        const auto busy = pending.get();
        EXPECT_EQ(error(busy).at("code"), "E059");
        EXPECT_EQ(error(busy).at("message"), "Another route switch is in progress.");
        EXPECT_EQ(error(busy).at("suggestion"), "Retry once the in-flight route change completes.");
        EXPECT_EQ(runningPort(), before);
        EXPECT_EQ(state.currentModel(), "fake-model");
    }

    const auto switched = routeSet(R"({"provider":"ollama","model":"openai/next","key":5,"url":7,"port":0})");
    const auto port = runningPort();
    EXPECT_EQ(data(switched), json::parse(R"({"status":"restarted","port":)" + std::to_string(port) +
                                          R"(,"provider":"ollama","model":"openai/next"})"));
    EXPECT_EQ(switched.texts.at(1), "Route set to Ollama [openai/next] on port " + std::to_string(port) +
                                        ". The downstream model remains corvane-active.");
    EXPECT_EQ(envelope(switched).at("tool"), "proxy_route_set");
    const auto record = RouteStateStore::load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->provider, "ollama");
    EXPECT_EQ(record->model, "openai/next");
    EXPECT_EQ(record->port, port);
    // The lock is given back once the switch is over.
    EXPECT_NO_THROW(RouteStateStore::Lock(home.configDir() / "route.lock"));
}

TEST_F(LifecycleToolsTest, RouteSetFailuresLeaveTheRecordWhole) {
    start();
    const auto before = runningPort();
    const auto saved = home.configDir() / "route.json";

    // A folder where the record goes: the new route serves, unrecorded.
    fs::create_directories(saved);
    const auto unrecorded = routeSet(R"({"provider":"ollama","model":"next"})");
    EXPECT_EQ(error(unrecorded).at("code"), "E058");
    EXPECT_TRUE(error(unrecorded).at("message").as_string().starts_with(
        "Proxy restarted on ollama [next], but the route could not be recorded: "));
    EXPECT_EQ(text(error(unrecorded).at("suggestion")),
              "Check that " + home.configDir().string() +
                  " is writable; otherwise `route ensure` may revert to the previous route.");
    EXPECT_EQ(state.currentModel(), "next");
    EXPECT_TRUE(fs::is_directory(saved));
    fs::remove(saved);

    // A lock file that cannot be locked counts as another switch in progress.
    const auto port = runningPort();
    fs::remove(home.configDir() / "route.lock");
    fs::create_directories(home.configDir() / "route.lock");
    EXPECT_EQ(error(routeSet(R"({"provider":"ollama","model":"third"})")).at("code"), "E059");
    EXPECT_EQ(runningPort(), port);

    // A file where the configuration folder goes: nothing is restarted.
    fs::remove_all(home.configDir());
    testing::writeRaw(home.configDir(), "not a folder");
    const auto blocked = routeSet(R"({"provider":"ollama","model":"third"})");
    EXPECT_EQ(error(blocked).at("code"), "E003");
    EXPECT_TRUE(error(blocked).at("message").as_string().starts_with("Failed to restart: Could not create the folder "));
    EXPECT_EQ(runningPort(), port);
    EXPECT_EQ(state.currentModel(), "next");
    EXPECT_NE(before, 0);
}

}  // namespace
}  // namespace corvane::cli::mcp
