/*
 * Runs the built `request` command against a fake upstream in a temporary home. The command reads
 * a schema-1 JSON request from standard input, sends one non-streamed chat completion to the given
 * URL, prints a JSON envelope and journals one event attributed to a client, session and role.
 * Further tests cover the lease held only while a fernhold request runs, the refusal to send a
 * stored key to a foreign URL, each input or upstream failure with its error code, the input size
 * limit, and the reply and URL checks called directly.
 */
#include "cli/commands/request_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/format/json.hpp"
#include "core/records/fernhold_request_lease.hpp"
#include "core/records/fernhold_route_store.hpp"
#include "core/records/session_report_store.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "support/fake_upstream.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::FakeReply;
using testing::runCorvane;
using cli::AssistantReplyError;
using cli::IndependentRequestAssistantReply;
using cli::isAcceptableRequestURL;

// Passed in upper case; the envelope, lease and journal all show it lower-cased, as sessionLower.
constexpr const char* sessionUpper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* sessionLower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string validInput = R"({"schema_version":1,"messages":[{"role":"user","content":"hi"}],"max_completion_tokens":9,"temperature":0.5})";

// A JSON run against the fake upstream; `extra` is appended after the fixed options.
std::vector<std::string> requestArguments(const testing::FakeUpstream& upstream, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"request", "--provider", "ollama", "--url", upstream.baseURL(), "--model",
                                  "fake-model", "--session-id", sessionUpper, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::filesystem::path leaseFolder() {
    return FernholdRequestLease::activityDirectory(FernholdRouteStore::defaultDirectory());
}

// A folder that does not exist counts as empty, and the error_code overloads keep a failed check
// from throwing.
bool folderEmpty(const std::filesystem::path& folder) {
    std::error_code error;
    return !std::filesystem::exists(folder, error) || std::filesystem::is_empty(folder, error);
}

TEST(RequestCommand, PrintsTheEnvelopeAndJournalsOneAttributedEvent) {
    testing::TempHome home;
    testing::FakeUpstream upstream;
    upstream.enqueue(FakeReply::json(200, testing::chatCompletionBody("fake-model", "hello back", 7, 5)));
    auto result = runCorvane(requestArguments(upstream), {.input = validInput});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    auto envelope = json::parse(result.out).as_object();
    EXPECT_EQ(envelope.at("ok"), true);
    EXPECT_EQ(envelope.at("command"), "request");
    const auto& data = envelope.at("data").as_object();
    EXPECT_EQ(data.at("output"), "hello back");
    EXPECT_EQ(data.at("finish_reason"), "stop");
    // No --client or --role was given, so these are the values the command uses without them.
    EXPECT_EQ(data.at("client"), "wayloft");
    EXPECT_EQ(data.at("session_id"), sessionLower);
    EXPECT_EQ(data.at("role"), "navigator");
    EXPECT_EQ(data.at("provider"), "ollama");
    EXPECT_EQ(data.at("requested_model"), "fake-model");
    // The counts come from the upstream reply, which was built with 7 and 5.
    EXPECT_EQ(data.at("prompt_tokens"), 7);
    EXPECT_EQ(data.at("completion_tokens"), 5);
    // The cost provenance is "unavailable", and the envelope then carries no estimated cost
    // member.
    EXPECT_EQ(data.at("cost_provenance"), "unavailable");
    EXPECT_EQ(data.at("runtime"), "ephemeral_loopback");
    EXPECT_FALSE(data.contains("estimated_cost_usd"));

    // What reached the provider: limits from the options, the input's own members kept.
    auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto sent = json::parse(requests[0].body).as_object();
    // The input asked for 9 as max_completion_tokens, yet 2048 is sent as max_tokens. The sent
    // body drops that member and schema_version, keeps temperature, and forces stream to false.
    EXPECT_EQ(sent.at("max_tokens"), 2048);
    EXPECT_EQ(sent.at("stream"), false);
    EXPECT_EQ(sent.at("temperature"), 0.5);
    EXPECT_FALSE(sent.contains("max_completion_tokens"));
    EXPECT_FALSE(sent.contains("schema_version"));

    auto events = SessionReportStore::readEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "wayloft");
    EXPECT_EQ(events[0].sessionID, sessionLower);
    EXPECT_EQ(events[0].role, std::optional<std::string>("navigator"));
}

TEST(RequestCommand, FernholdHoldsALeaseOnlyWhileItRuns) {
    testing::TempHome home;
    testing::FakeUpstream upstream;
    auto slow = FakeReply::json(200, testing::chatCompletionBody("fake-model", "slow answer"));
    // The 1.5 s delay keeps the request open long enough for the test to inspect the lease.
    slow.delayBeforeHead = std::chrono::milliseconds(1500);
    upstream.enqueue(slow);
    // The command runs on another thread, so this thread can look at the leases while the command
    // waits on the slow reply.
    auto running = std::async(std::launch::async, [&] {
        // The client name is given in mixed case here, and the envelope reports it lower-cased.
        return runCorvane(requestArguments(upstream, {"--client", "Fernhold"}), {.input = validInput});
    });
    ASSERT_TRUE(upstream.waitForRequests(1, std::chrono::seconds(20)));
    auto active = FernholdRequestLease::active(FernholdRouteStore::defaultDirectory());
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].sessionID, sessionLower);
    EXPECT_EQ(active[0].model, "fake-model");
    auto result = running.get();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out).at("data").at("client"), "fernhold");
    // Once the command has returned, its lease file is gone.
    EXPECT_TRUE(folderEmpty(leaseFolder()));
}

TEST(RequestCommand, StoredKeyIsNeverSentToAForeignURL) {
    testing::TempHome home;
    // The key exists only in the secrets store: the environment variable is removed (nullopt) for
    // the child.
    SecretsProviderFactory::make()->set("OPENAI_API_KEY", "sk-stored");
    auto result = runCorvane({"request", "--provider", "openai", "--url", "https://elsewhere.example/v1", "--model",
                              "gpt-x", "--session-id", sessionUpper},
                             {.input = validInput, .environment = {{"OPENAI_API_KEY", std::nullopt}}});
    // The URL is HTTPS but is neither the provider's base URL nor loopback, so the command stops
    // with E036 and journals nothing.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error [E036]: Stored credentials are sent only to the provider's official API base URL or a loopback "
              "URL.\n");
    EXPECT_TRUE(SessionReportStore::readEvents().empty());
}

// One failing run: option pairs to apply, stdin text, an optional reply to queue, and the expected
// code and message; a null message skips the message check.
struct BadCase {
    const char* name;
    std::vector<std::string> extra;
    std::string input;
    std::optional<FakeReply> reply;
    const char* code;
    const char* message;
};

TEST(RequestCommand, BadInputAndUpstreamFailuresReportTheirCodeAndReleaseEverything) {
    auto hang = FakeReply::json(200, "{}");
    // This reply never answers, so only the 1-second timeout set in its case can end that run.
    hang.neverAnswer = true;
    const std::string badInput = "stdin must be schema-1 JSON with a bounded non-empty messages array";
    std::string padded = R"({"schema_version":1,"messages":[{"role":"user","content":"x"}],"pad":")";
    // padded, plus 262144 − padded.size() − 2 letters, plus the two closing characters, is exactly
    // 262144 bytes; the "too large" case adds one space to go over the limit.
    std::string exact = padded + std::string(262144 - padded.size() - 2, 'a') + "\"}";
    std::vector<BadCase> cases = {
        {"not json", {}, "hello", std::nullopt, "E034", badInput.c_str()},
        {"too large", {}, exact + " ", std::nullopt, "E034", badInput.c_str()},
        {"empty", {}, "", std::nullopt, "E034", badInput.c_str()},
        {"no messages", {}, R"({"schema_version":1})", std::nullopt, "E034", badInput.c_str()},
        {"empty messages", {}, R"({"schema_version":1,"messages":[]})", std::nullopt, "E034", badInput.c_str()},
        {"schema 2", {}, R"({"schema_version":2,"messages":[{}]})", std::nullopt, "E034", badInput.c_str()},
        {"unknown provider", {"--provider", "nope"}, validInput, std::nullopt, "E001", "Unknown provider: nope"},
        {"bad role", {"--role", "boss"}, validInput, std::nullopt, "E034",
         "Request requires a known client, valid session UUID, and role lead|navigator"},
        {"tokens", {"--max-output-tokens", "127"}, validInput, std::nullopt, "E034",
         "--max-output-tokens must be between 128 and 16384"},
        {"timeout", {"--timeout-seconds", "0"}, validInput, std::nullopt, "E034",
         "--timeout-seconds must be a finite positive number"},
        {"http url", {"--url", "http://example.com/v1"}, validInput, std::nullopt, "E036",
         "--url must use HTTPS or loopback HTTP with no userinfo, query, or fragment"},
        {"upstream fails", {}, validInput, FakeReply::json(500, R"({"error":{"message":"boom"}})"), "E005",
         "Independent request returned an invalid or oversized response"},
        {"no content", {}, validInput,
         FakeReply::json(200, R"({"model":"fake-model","choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c"}]},"finish_reason":"stop"}]})"),
         "E005", "Independent request returned no assistant content or tool calls"},
        {"upstream hangs", {"--timeout-seconds", "1"}, validInput, hang, "E005", nullptr},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        testing::TempHome home;
        testing::FakeUpstream upstream;
        if (bad.reply) upstream.enqueue(*bad.reply);
        // Every case runs as the fernhold client, so the empty lease folder checked below also
        // shows that leases are released on failure.
        auto args = requestArguments(upstream, {"--client", "fernhold"});
        // Each pair replaces the value after an option already present, or is appended when the
        // option is absent; for example, {"--provider","nope"} overwrites the provider, while
        // {"--role","boss"} is appended.
        for (std::size_t i = 0; i + 1 < bad.extra.size(); i += 2) {
            auto found = std::find(args.begin(), args.end(), bad.extra[i]);
            if (found != args.end()) {
                *(found + 1) = bad.extra[i + 1];
            } else {
                args.push_back(bad.extra[i]);
                args.push_back(bad.extra[i + 1]);
            }
        }
        auto result = runCorvane(args, {.input = bad.input});
        EXPECT_EQ(result.status, 1);
        // --json is always set, so even failures print an envelope on standard output.
        auto envelope = json::parse(result.out).as_object();
        EXPECT_EQ(envelope.at("ok"), false);
        EXPECT_EQ(envelope.at("error").at("code"), bad.code);
        if (bad.message) {
            EXPECT_EQ(std::string(envelope.at("error").at("message").as_string()), bad.message);
        }
        EXPECT_TRUE(folderEmpty(leaseFolder()));
        // When no reply is queued, the failure must be found before sending, so the upstream
        // received nothing.
        if (!bad.reply) {
            EXPECT_TRUE(upstream.requests().empty());
        }
    }
}

TEST(RequestCommand, AnInputOfExactlyTheLimitIsAccepted) {
    testing::TempHome home;
    testing::FakeUpstream upstream;
    std::string padded = R"({"schema_version":1,"messages":[{"role":"user","content":"x"}],"pad":")";
    std::string exact = padded + std::string(262144 - padded.size() - 2, 'a') + "\"}";
    // Confirms the size arithmetic: one byte fewer than the "too large" case, and accepted.
    ASSERT_EQ(exact.size(), 262144u);
    auto result = runCorvane(requestArguments(upstream), {.input = exact});
    EXPECT_EQ(result.status, 0) << result.out;
}

TEST(RequestCommandReply, ToolCallsAndConsistency) {
    auto parse = [](const char* text) { return IndependentRequestAssistantReply(json::parse(text).as_object()); };
    // Null content with tool calls is valid: there is no output text, and messageJSON keeps the
    // message with its keys sorted and the slash escaped.
    auto tools = parse(R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"a/b"}]},"finish_reason":"tool_calls"}]})");
    EXPECT_FALSE(tools.output);
    EXPECT_EQ(tools.messageJSON, R"({"content":null,"role":"assistant","tool_calls":[{"id":"a\/b"}]})");
    // A "tool_calls" finish with no tool calls, a non-assistant role and an empty choices array
    // are each rejected.
    EXPECT_THROW(parse(R"({"choices":[{"message":{"role":"assistant","content":"x"},"finish_reason":"tool_calls"}]})"),
                 AssistantReplyError);
    EXPECT_THROW(parse(R"({"choices":[{"message":{"role":"user","content":"x"},"finish_reason":"stop"}]})"),
                 AssistantReplyError);
    EXPECT_THROW(parse(R"({"choices":[]})"), AssistantReplyError);
    // An empty content string still counts as output, which is distinct from no output.
    EXPECT_EQ(parse(R"({"choices":[{"message":{"role":"assistant","content":""},"finish_reason":"stop"}]})").output,
              std::optional<std::string>(""));
}

TEST(RequestCommandURL, AcceptsHttpsAndLoopbackHttpOnly) {
    // Any HTTPS host is accepted, but plain HTTP only on loopback; userinfo, a query, a fragment
    // or a missing scheme is rejected.
    EXPECT_TRUE(isAcceptableRequestURL("https://any.host/some/path"));
    EXPECT_TRUE(isAcceptableRequestURL("http://127.0.0.1:9/v1"));
    EXPECT_FALSE(isAcceptableRequestURL("http://example.com/v1"));
    EXPECT_FALSE(isAcceptableRequestURL("https://user@host/v1"));
    EXPECT_FALSE(isAcceptableRequestURL("https://host/v1?x=1"));
    EXPECT_FALSE(isAcceptableRequestURL("https://host/v1#f"));
    EXPECT_FALSE(isAcceptableRequestURL("host/v1"));
}

}  // namespace
}  // namespace corvane
