// The "/v1/messages" route through the real server against the fake provider:
// translated buffered and streamed, passthrough buffered and streamed, and the
// failure replies of each road.
#include "core/engine/proxy_server.hpp"
#include "core/platform/files.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_stats.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "support/fake_keychain.hpp"
#include "support/fake_provider_scripts.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <thread>

namespace {

using namespace corvane;
using namespace corvane::testing;
using Fields = std::vector<std::pair<std::string, std::string>>;
namespace json = boost::json;

// One parsed server-sent event. name stays empty without an "event: " line, and data stays empty
// without a "data: " line.
struct SseEvent {
    std::string name;
    json::object data;
};

// Splits an event-stream body into its events; every event must have a JSON data line.
std::vector<SseEvent> parseEvents(const std::string& body) {
    std::vector<SseEvent> events;
    std::size_t start = 0;
    // Events are separated by a blank line, so each "\n\n" ends a block, and start skips both
    // newlines. Text after the last separator is treated as a final block, and empty blocks are
    // skipped.
    while (start < body.size()) {
        auto end = body.find("\n\n", start);
        if (end == std::string::npos) end = body.size();
        std::string block = body.substr(start, end - start);
        start = end + 2;
        if (block.empty()) continue;
        SseEvent event;
        std::size_t lineStart = 0;
        while (lineStart < block.size()) {
            auto lineEnd = block.find('\n', lineStart);
            if (lineEnd == std::string::npos) lineEnd = block.size();
            std::string line = block.substr(lineStart, lineEnd - lineStart);
            if (line.starts_with("event: ")) event.name = line.substr(7);
            // A data line that is not a JSON object throws, which fails the calling test.
            if (line.starts_with("data: ")) event.data = json::parse(line.substr(6)).as_object();
            lineStart = lineEnd + 1;
        }
        events.push_back(std::move(event));
    }
    return events;
}

// Event names in stream order, used to compare whole sequences.
std::vector<std::string> eventNames(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) names.push_back(event.name);
    return names;
}

class AnthropicRelays : public ::testing::Test {
protected:
    // Saves preferences with the first four flags true and the default retention, so that
    // productionIfConfigured gives a recorder. The assertion stops the test otherwise.
    void SetUp() override {
        journal = home.dataDir() / "journal.jsonl";
        InputOutputLoggingPreferencesStore settings{InputOutputLoggingPreferencesStore::defaultURL()};
        settings.save({true, true, true, true, InputOutputLoggingRetention::twentyFourHoursDefault, false, std::nullopt});
        logger = InputOutputLoggingRecorder::productionIfConfigured("cli", "proxy-session", settings, keychain);
        ASSERT_TRUE(logger);
    }

    // What the input/output log holds, oldest first.
    std::vector<InputOutputLogRecord> logged() { return logger->readRecords(); }

    // Starts the real server for one provider. Port 0 lets it pick a port, and the port start
    // returns is the one clients use. The base URL defaults to the fake upstream. "sk-provider" is
    // the key the upstream must receive, and "local-key" is the key clients must present.
    void start(UpstreamProvider provider, std::string preferred, std::set<std::string> allowed = {},
               std::optional<std::string> baseURL = std::nullopt,
               std::shared_ptr<GoogleThoughtSignatureStore> store = nullptr) {
        ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
        settings.upstreamAPIBaseURL = baseURL.value_or(upstream.baseURL());
        settings.upstreamAPIKey = "sk-provider";
        settings.masterKey = "local-key";
        settings.allowedModels = std::move(allowed);
        settings.preferredAnthropicUpstreamModel = std::move(preferred);
        // The journal writer is kept in stats so that journalRecords can wait on it.
        settings.sessionStats = std::make_shared<SessionStats>(journal, "cli", "proxy-session");
        settings.googleThoughtSignatureStore = std::move(store);
        // Every request logs through the SetUp recorder, so logged() reads what the server wrote.
        settings.inputOutputLoggerProvider = ProxyConfiguration::loggerProviderReturning(logger);
        stats = settings.sessionStats;
        port = server.start(ProxyConfiguration(settings));
    }

    // Raw request text carrying the local key as X-Api-Key. The target may include a query string.
    std::string messages(const std::string& body, const std::string& target = "/v1/messages") {
        Fields fields = {{"Host", "127.0.0.1:" + std::to_string(port)},
                         {"X-Api-Key", "local-key"},
                         {"Anthropic-Version", "2023-06-01"},
                         {"Content-Type", "application/json"}};
        return httpRequest("POST", target, fields, body);
    }

    // Each exchange opens its own connection. An empty result makes the callers' ASSERT_TRUE fail.
    std::optional<RawResponse> exchange(const std::string& body, const std::string& target = "/v1/messages") {
        RawConnection client(port);
        client.send(messages(body, target));
        return client.readResponse();
    }

    // A failure before anything was streamed is recorded after its reply, and every
    // exchange here has a connection of its own: the next exchange waits for that record
    // so that the journal keeps the order of the requests.
    void awaitRecords(std::size_t expected) { ASSERT_EQ(journalRecords(expected).size(), expected); }

    // Polls for up to five seconds. Each round waits for the journal, re-reads the whole file and
    // keeps each line's "record" object. It returns as soon as there are enough records, or
    // returns whatever exists at the deadline so that the caller's size check reports the
    // shortfall. journalRecords(0) returns after the first read.
    std::vector<json::object> journalRecords(std::size_t expected) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<json::object> records;
        for (;;) {
            stats->waitForJournal();
            records.clear();
            auto text = corvane::testing::fileBytes(journal).value_or("");
            std::size_t start = 0;
            while (start < text.size()) {
                auto end = text.find('\n', start);
                records.push_back(json::parse(text.substr(start, end - start)).as_object().at("record").as_object());
                start = end + 1;
            }
            if (records.size() >= expected || std::chrono::steady_clock::now() > deadline) return records;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Members are destroyed in reverse order, so the server goes before the fake upstream and the
    // temporary home.
    TempHome home;
    FakeUpstream upstream;
    ProxyServer server{2};
    std::uint16_t port = 0;
    std::filesystem::path journal;
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<InputOutputLoggingRecorder> logger;
    std::shared_ptr<SessionStats> stats;
};

// A buffered request with a system prompt, one tool and one user message, and no "stream" key.
const std::string weatherRequest =
    R"({"model":"claude-sonnet-4-5","max_tokens":256,"system":"Be brief.",)"
    R"("tools":[{"name":"get_weather","description":"Weather","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}],)"
    R"("messages":[{"role":"user","content":"Weather in Paris?"}]})";

// The same request with "stream":true added.
std::string streamingWeatherRequest() {
    auto object = json::parse(weatherRequest).as_object();
    object["stream"] = true;
    return json::serialize(object);
}

TEST_F(AnthropicRelays, TranslatedBufferedAnswerCarriesTextAndToolUse) {
    start(UpstreamProvider::openAI, "");
    ToolCallScript script;
    // The checks below expect the script's reply to carry text, one get_weather call for Paris in
    // celsius, and usage of 21 in and 13 out.
    upstream.enqueue(FakeReply::json(200, chatToolCallBody(script)));
    auto response = exchange(weatherRequest);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("X-Corvane-Server"), "1");
    auto message = json::parse(response->body).as_object();
    EXPECT_EQ(message.at("type"), "message");
    EXPECT_EQ(message.at("model"), "claude-sonnet-4-5");
    EXPECT_EQ(message.at("stop_reason"), "tool_use");
    const auto& content = message.at("content").as_array();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0].at("type"), "text");
    EXPECT_EQ(content[0].at("text"), json::value(script.text));
    EXPECT_EQ(content[1].at("type"), "tool_use");
    EXPECT_EQ(content[1].at("name"), "get_weather");
    EXPECT_EQ(content[1].at("input"), json::parse(R"({"city":"Paris","unit":"celsius"})"));
    EXPECT_EQ(message.at("usage").at("input_tokens").as_int64(), 21);
    EXPECT_EQ(message.at("usage").at("output_tokens").as_int64(), 13);

    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The translated road posts to the chat-completions path under "/v1". The client's X-Api-Key
    // is replaced by a Bearer header with the provider key.
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-provider");
    EXPECT_FALSE(seen[0].header("X-Api-Key"));
    auto sent = json::parse(seen[0].body).as_object();
    EXPECT_EQ(sent.at("model"), "claude-sonnet-4-5");
    // The system text becomes the first upstream message, with role "system".
    EXPECT_EQ(sent.at("messages").at(0).at("role"), "system");
    EXPECT_EQ(sent.at("tools").at(0).at("function").at("name"), "get_weather");
    EXPECT_FALSE(sent.contains("stream_options"));

    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("path"), "/v1/messages");
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 21);
    EXPECT_EQ(records[0].at("completionTokens").as_int64(), 13);
    EXPECT_EQ(records[0].at("wasStreaming"), false);
    // The translated road records translationMode "hardened".
    EXPECT_EQ(records[0].at("translationMode"), "hardened");
    EXPECT_EQ(records[0].at("requestedModel"), "claude-sonnet-4-5");
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].path, "/v1/messages");
    ASSERT_TRUE(logs[0].output);
    // The log keeps the exact client body and the exact reply body.
    EXPECT_EQ(logs[0].output->text, response->body);
    ASSERT_TRUE(logs[0].input);
    EXPECT_EQ(logs[0].input->text, weatherRequest);
}

TEST_F(AnthropicRelays, TranslatedStreamEmitsAnthropicEventsAndBetaQueryRoutesAlike) {
    // The allow-list holds only "gpt-5-mini", so "corvane-active" is allowed and resolves to it.
    start(UpstreamProvider::openAI, "gpt-5-mini", {"gpt-5-mini"});
    ToolCallScript script;
    upstream.enqueue(FakeReply::eventStream(chatToolCallStreamLines(script)));
    auto object = json::parse(streamingWeatherRequest()).as_object();
    object["model"] = "corvane-active";
    // The "?beta=true" query string does not stop the request from reaching the messages route.
    auto response = exchange(json::serialize(object), "/v1/messages?beta=true");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
    auto events = parseEvents(response->body);
    // Nothing is held back: the tool block opens while the text block is still open.
    std::vector<std::string> expected = {"message_start", "content_block_start", "content_block_delta",
                                         "content_block_delta", "content_block_start"};
    auto names = eventNames(events);
    // The five opening events, plus at least three more that close the stream.
    ASSERT_GE(names.size(), expected.size() + 3);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), expected);
    EXPECT_EQ(events[0].data.at("message").at("model"), "gpt-5-mini");  // the alias reports the preferred model
    EXPECT_EQ(events[4].data.at("content_block").at("type"), "tool_use");
    EXPECT_EQ(events[4].data.at("content_block").at("name"), "get_weather");
    // Tool arguments arrive in input_json_delta fragments, and only their concatenation forms the
    // whole object.
    std::string arguments;
    for (const auto& event : events) {
        if (event.name == "content_block_delta" && event.data.at("delta").at("type") == "input_json_delta")
            arguments += std::string(event.data.at("delta").at("partial_json").as_string());
    }
    EXPECT_EQ(json::parse(arguments), json::parse(R"({"city":"Paris","unit":"celsius"})"));
    ASSERT_EQ(names.back(), "message_stop");
    // The event before message_stop is message_delta, carrying the stop reason and 13 output
    // tokens.
    const auto& delta = events[events.size() - 2];
    EXPECT_EQ(delta.name, "message_delta");
    EXPECT_EQ(delta.data.at("delta").at("stop_reason"), "tool_use");
    EXPECT_EQ(delta.data.at("usage").at("output_tokens").as_int64(), 13);

    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    auto sent = json::parse(seen[0].body).as_object();
    EXPECT_EQ(sent.at("model"), "gpt-5-mini");
    EXPECT_EQ(sent.at("stream"), true);
    EXPECT_EQ(sent.at("stream_options"), json::parse(R"({"include_usage":true})"));

    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("wasStreaming"), true);
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 21);
    EXPECT_EQ(records[0].at("completionTokens").as_int64(), 13);
    EXPECT_FALSE(records[0].contains("streamOutcome"));  // a normal end records no outcome
    EXPECT_FALSE(records[0].contains("upstreamFailure"));
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].output);
    EXPECT_EQ(logs[0].output->text, response->body);
    EXPECT_FALSE(logs[0].streamOutcome);
}

TEST_F(AnthropicRelays, TranslatedStreamBrokenAfterHeadEndsWithAnthropicErrorEvent) {
    start(UpstreamProvider::openAI, "");
    ToolCallScript script;
    auto lines = chatToolCallStreamLines(script);
    // Three script lines and a usage line are sent, then the connection is reset. The head has
    // already gone out, so the status stays 200 and the failure must arrive as an event.
    auto broken = FakeReply::eventStream({lines[0], lines[1], lines[2], chatUsageLine("fake-model", 21, 5)});
    broken.ending = FakeReply::Ending::reset;
    upstream.enqueue(broken);
    auto response = exchange(streamingWeatherRequest());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto events = parseEvents(response->body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "message_start");
    EXPECT_EQ(events.back().name, "error");
    EXPECT_EQ(events.back().data.at("type"), "error");
    EXPECT_EQ(events.back().data.at("error").at("type"), "api_error");
    std::string text(events.back().data.at("error").at("message").as_string());
    EXPECT_TRUE(text.starts_with("Corvane: the upstream model stream failed before the response finished")) << text;
    // No message_stop appears, so the client cannot take the partial answer as finished.
    for (const auto& event : events) EXPECT_NE(event.name, "message_stop");

    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("streamOutcome"), "upstream_error");
    // Zero tokens are recorded, even though the usage line before the reset said 21 and 5.
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 0);
    EXPECT_EQ(records[0].at("completionTokens").as_int64(), 0);
    EXPECT_TRUE(records[0].contains("upstreamFailure"));
    EXPECT_TRUE(logged().empty());  // no log line on a failure
}

TEST_F(AnthropicRelays, TranslatedStreamEndings) {
    start(UpstreamProvider::openAI, "");
    // Only the end marker: nothing to say, the proxy's own 502.
    upstream.enqueue(FakeReply::eventStream({"data: [DONE]"}));
    auto empty = exchange(streamingWeatherRequest());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 502);
    EXPECT_EQ(json::parse(empty->body),
              json::parse(R"({"error":{"message":"Upstream returned empty stream","type":"error","code":502}})"));

    // An error chunk first: head, one Anthropic error event with the user sentence, end.
    upstream.enqueue(FakeReply::eventStream({R"(data: {"error":{"message":"quota exhausted","code":429}})",
                                             chatChunkLine("fake-model", "never seen")}));
    auto inStream = exchange(streamingWeatherRequest());
    ASSERT_TRUE(inStream);
    EXPECT_EQ(inStream->status, 200);
    auto events = parseEvents(inStream->body);
    // Exactly one event: no message_start comes before the error, and the chunk after it is never
    // relayed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "error");
    EXPECT_EQ(events[0].data.at("error").at("type"), "api_error");

    // Garbage lines and non-data lines are skipped; the text still arrives.
    upstream.enqueue(FakeReply::eventStream({"data: {not json", ": comment", "data: [1,2]", "event: ping",
                                             chatChunkLine("fake-model", "fine"),
                                             chatChunkLine("fake-model", "", std::string("stop")), "data: [DONE]"}));
    auto garbage = exchange(streamingWeatherRequest());
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 200);
    auto names = eventNames(parseEvents(garbage->body));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "message_stop");

    // The [DONE]-only stream left no record, so records[0] is the error-chunk stream and
    // records[1] is the garbage stream.
    auto records = journalRecords(2);
    ASSERT_EQ(records.size(), 2u);  // the empty stream is not recorded
    EXPECT_EQ(records[0].at("streamOutcome"), "upstream_error");
    EXPECT_TRUE(records[0].contains("upstreamFailure"));
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 0);
    EXPECT_FALSE(records[1].contains("streamOutcome"));
}

// A stream that ends cleanly but without a finish reason or "[DONE]" was cut: the client
// gets the incomplete-response error instead of a closing that passes it off as finished.
TEST_F(AnthropicRelays, TranslatedStreamCutWithoutFinishReasonEndsWithAnError) {
    start(UpstreamProvider::openAI, "");
    ToolCallScript script;
    const auto lines = chatToolCallStreamLines(script);
    // Two cut streams: one with text deltas only, and one with a tool-call fragment and usage but
    // no finish reason.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cuts = {
        {"two text deltas", {lines[0], lines[1]}},
        {"a tool-call fragment", {lines[0], lines[2], lines[3], chatUsageLine("fake-model", 21, 5)}},
    };
    const std::string expected = "Corvane: the upstream model stream failed before the response finished "
                                 "(the stream ended before a finish reason). The response is incomplete.";
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const auto& [name, parts] = cuts[i];
        upstream.enqueue(FakeReply::eventStream(parts));
        auto response = exchange(streamingWeatherRequest());
        ASSERT_TRUE(response) << name;
        EXPECT_EQ(response->status, 200) << name;
        auto events = parseEvents(response->body);
        auto names = eventNames(events);
        ASSERT_GE(names.size(), 3u) << name << response->body;
        EXPECT_EQ(names.front(), "message_start") << name;
        EXPECT_EQ(names.back(), "error") << name << response->body;
        EXPECT_EQ(events.back().data.at("error").at("message"), json::value(expected)) << name;
        // None of the closing events may appear in a cut stream.
        for (const auto* closing : {"message_delta", "message_stop", "content_block_stop"})
            EXPECT_EQ(std::count(names.begin(), names.end(), closing), 0) << name << " " << closing;

        // The journal is shared across the loop, so after case i it holds i+1 records, with this
        // case's record at index i.
        auto records = journalRecords(i + 1);
        ASSERT_EQ(records.size(), i + 1) << name;
        EXPECT_EQ(records[i].at("streamOutcome"), "upstream_error") << name;
        EXPECT_EQ(records[i].at("upstreamFailure").at("kind"), "connection_lost") << name;
        EXPECT_EQ(records[i].at("promptTokens").as_int64(), 0) << name;
    }
    EXPECT_TRUE(logged().empty());  // no log line on a failure
}

TEST_F(AnthropicRelays, TranslatedStreamWithFinishReasonClosesWithInputTokens) {
    start(UpstreamProvider::openAI, "");
    // A finish reason and no "[DONE]": complete all the same.
    upstream.enqueue(FakeReply::eventStream({chatChunkLine("fake-model", "Hello"),
                                             chatChunkLine("fake-model", "", std::string("stop")),
                                             chatUsageLine("fake-model", 50, 7)}));
    auto response = exchange(streamingWeatherRequest());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto events = parseEvents(response->body);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().name, "message_stop");
    const auto& delta = events[events.size() - 2];
    ASSERT_EQ(delta.name, "message_delta");
    // The input tokens in message_delta come from the trailing usage line (50), and the output
    // tokens are 7.
    EXPECT_EQ(delta.data.at("usage"), json::parse(R"({"input_tokens":50,"output_tokens":7})"));
    // The upstream finish reason "stop" is reported as "end_turn".
    EXPECT_EQ(delta.data.at("delta").at("stop_reason"), "end_turn");

    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].contains("streamOutcome"));
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 50);
}

// A tool turn whose result comes before the user's text reaches the strict provider in
// the order it accepts, buffered and streamed.
TEST_F(AnthropicRelays, AgentTurnWithToolResultAndTextPassesTheStrictProvider) {
    start(UpstreamProvider::openAI, "");
    auto request = json::parse(weatherRequest).as_object();
    auto& conversation = request["messages"].as_array();
    // The assistant turn holds text and two tool calls. The user turn interleaves text with tool
    // results, and the second result carries text and an image.
    conversation.push_back(json::parse(
        R"({"role":"assistant","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}},
                                          {"type":"tool_use","id":"toolu_2","name":"get_weather","input":{"city":"Lyon"}}]})"));
    conversation.push_back(json::parse(
        R"({"role":"user","content":[{"type":"text","text":"Here you go."},{"type":"tool_result","tool_use_id":"toolu_2","content":"21C"},
                                     {"type":"text","text":"And a picture:"},{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"18C"},
                                     {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]}]})"));
    auto buffered = exchange(json::serialize(request));
    ASSERT_TRUE(buffered);
    EXPECT_EQ(buffered->status, 200) << buffered->body;

    request["stream"] = true;
    auto streamed = exchange(json::serialize(request));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200) << streamed->body;
    EXPECT_EQ(eventNames(parseEvents(streamed->body)).back(), "message_stop");

    // The buffered request reached the provider as seven messages: system, first user, assistant
    // with calls, the toolu_2 result, the toolu_1 result, a user message holding the image as a
    // data URL, and finally the user texts joined with no separator.
    auto sent = json::parse(upstream.requests().at(0).body).at("messages").as_array();
    ASSERT_EQ(sent.size(), 7u) << json::serialize(sent);
    EXPECT_EQ(sent[3].at("tool_call_id"), "toolu_2");
    EXPECT_EQ(sent[4].at("tool_call_id"), "toolu_1");
    EXPECT_EQ(sent[5].at("content").at(0).at("image_url").at("url"), "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_EQ(sent[6].at("content"), "Here you go.And a picture:");
}

TEST_F(AnthropicRelays, TranslatedFailuresUseTheAnthropicShapeNeverTheProviderBody) {
    start(UpstreamProvider::openAI, "");
    // The provider's 429 body carries its own detail. The client gets the status, but with an
    // api_error body that leaves out the provider's "rate_limit" type.
    upstream.enqueue(FakeReply::json(429, R"({"error":{"message":"provider secret detail","type":"rate_limit"}})"));
    auto limited = exchange(weatherRequest);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    auto body = json::parse(limited->body).as_object();
    EXPECT_EQ(body.at("type"), "error");
    EXPECT_EQ(body.at("error").at("type"), "api_error");
    EXPECT_EQ(limited->body.find("\"rate_limit\""), std::string::npos);
    awaitRecords(1);

    upstream.enqueue(FakeReply::json(500, R"({"error":{"message":"exploded"}})"));
    // A streamed request that fails with 500 before any event gets a plain JSON error, not an
    // event stream.
    auto streamed = exchange(streamingWeatherRequest());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 500);
    EXPECT_EQ(json::parse(streamed->body).at("error").at("type"), "api_error");
    awaitRecords(2);

    upstream.enqueue(FakeReply::text(200, "not json at all"));
    auto unparsable = exchange(weatherRequest);
    ASSERT_TRUE(unparsable);
    // A 200 whose body is not JSON gets the proxy's own 502 shape, not the Anthropic shape, and
    // leaves no journal record.
    EXPECT_EQ(unparsable->status, 502);
    EXPECT_EQ(json::parse(unparsable->body),
              json::parse(R"({"error":{"message":"Failed to parse upstream response","type":"error","code":502}})"));

    auto records = journalRecords(2);
    ASSERT_EQ(records.size(), 2u);  // the unparsable answer is not recorded
    // Failure records keep the upstream status and zero prompt tokens.
    EXPECT_EQ(records[0].at("upstreamFailure").at("httpStatus").as_int64(), 429);
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 0);
    EXPECT_EQ(records[1].at("wasStreaming"), true);
    // The streamed 500 failed before streaming began, so its record has no streamOutcome.
    EXPECT_FALSE(records[1].contains("streamOutcome"));
}

TEST_F(AnthropicRelays, UnreachableProviderGetsAnAnthropicError) {
    // The base URL points at a loopback port where the exchange cannot reach a provider. The
    // client still gets a 502 in the Anthropic error shape.
    start(UpstreamProvider::openAI, "", {}, std::string("http://127.0.0.1:1/v1"));
    auto response = exchange(weatherRequest);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    auto body = json::parse(response->body).as_object();
    EXPECT_EQ(body.at("type"), "error");
    EXPECT_EQ(body.at("error").at("type"), "api_error");
}

TEST_F(AnthropicRelays, DispatcherRefusalsUseTheProxyShape) {
    start(UpstreamProvider::openAI, "gpt-5-mini", {"gpt-5-mini"});
    // 600 opening and 600 closing brackets nest too deep and are refused as invalid JSON.
    std::string deep(600, '[');
    deep += std::string(600, ']');
    struct Case {
        std::string body;
        std::string message;
    };
    // Each refusal uses the proxy's {"error":{message,type:"error",code:400}} shape. The cases
    // are: empty, not JSON, an array, a string, text after the object, raw high bytes in a string,
    // deep nesting, and a model outside the allow-list.
    std::vector<Case> cases = {
        {"", "Invalid JSON body"},
        {"not json", "Invalid JSON body"},
        {"[1,2]", "Invalid JSON body"},
        {R"("text")", "Invalid JSON body"},
        {R"({"model":"x"} trailing)", "Invalid JSON body"},
        {"{\"model\":\"gpt-5-mini\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]}", "Invalid JSON body"},
        {R"({"messages":)" + deep + "}", "Invalid JSON body"},
        {R"({"model":"claude-opus","messages":[]})", "Model not allowed"},
    };
    for (const auto& entry : cases) {
        auto response = exchange(entry.body);
        ASSERT_TRUE(response) << entry.body.substr(0, 40);
        EXPECT_EQ(response->status, 400) << entry.body.substr(0, 40);
        EXPECT_EQ(json::parse(response->body),
                  json::parse(R"({"error":{"message":")" + entry.message + R"(","type":"error","code":400}})"))
            << entry.body.substr(0, 40);
    }
    // No refusal reaches the provider or the journal.
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_TRUE(journalRecords(0).empty());
}

TEST_F(AnthropicRelays, OddConversationsStillTranslateAndTheProxyStaysUp) {
    start(UpstreamProvider::openAI, "");
    // One opening plus 300 more give 301 nested "a" objects around 1, closed by 301 braces: a
    // balanced metadata value 301 levels deep.
    std::string nested = "{\"a\":";
    for (int i = 0; i < 300; ++i) nested += "{\"a\":";
    nested += "1";
    for (int i = 0; i < 301; ++i) nested += "}";
    std::string body = R"({"model":"m","messages":"not an array"})";
    // An assistant tool_use with no input, an unknown "hologram" block, a tool result and a text
    // block.
    std::string odd =
        R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"n"}]},)"
        R"({"role":"user","content":[{"type":"hologram","data":1},)"
        R"({"type":"tool_result","tool_use_id":"toolu_1","content":"done"},{"type":"text","text":"hi"}]}],)"
        R"("metadata":)" + nested + "}";
    // One user message of 2 × 1024 × 1024 = 2,097,152 x's.
    std::string huge = R"({"model":"m","messages":[{"role":"user","content":")" + std::string(2 * 1024 * 1024, 'x') + R"("}]})";
    // Each odd request still gets a 200 Anthropic message, and the server keeps answering the next
    // one.
    for (const auto& request : {body, odd, huge}) {
        auto response = exchange(request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << response->body.substr(0, 200);
        EXPECT_EQ(json::parse(response->body).at("type"), "message");
    }
    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The huge content reaches the provider whole.
    EXPECT_TRUE(json::parse(seen[2].body).at("messages").at(0).at("content").as_string().size() >= 2 * 1024 * 1024);
}

TEST_F(AnthropicRelays, PassthroughBufferedReachesTheAnthropicEndpointCleaned) {
    // DeepSeek with a preferred model takes the passthrough road.
    start(UpstreamProvider::deepSeek, "deepseek-chat");
    upstream.setFallback(anthropicEndpointReply);
    std::string request =
        R"({"model":"claude-sonnet-4-5","max_tokens":64,"top_k":5,"service_tier":"auto","metadata":{"user_id":"u"},)"
        R"("temperature":0.5,"messages":[{"role":"user","content":"hi"}]})";
    auto response = exchange(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // The endpoint's reply is relayed byte for byte.
    EXPECT_EQ(response->body, anthropicMessageBody("deepseek-chat", "Hello from the Anthropic endpoint."));

    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The "/v1" base becomes "/anthropic", with "/v1/messages" added after it.
    EXPECT_EQ(seen[0].target, "/anthropic/v1/messages");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-provider");
    // The client's Anthropic-Version header is forwarded, while authentication switches to a
    // Bearer header with the provider key.
    EXPECT_EQ(seen[0].header("Anthropic-Version"), "2023-06-01");
    EXPECT_FALSE(seen[0].header("X-Api-Key"));
    auto sent = json::parse(seen[0].body).as_object();
    EXPECT_EQ(sent.at("model"), "deepseek-chat");  // the configured model, whatever the client named
    // top_k, service_tier and metadata are stripped. temperature and the messages are kept as
    // sent.
    for (auto removed : {"top_k", "service_tier", "metadata"}) EXPECT_FALSE(sent.contains(removed)) << removed;
    EXPECT_EQ(sent.at("temperature").as_double(), 0.5);
    EXPECT_EQ(sent.at("messages").at(0).at("content"), "hi");

    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("translationMode"), "anthropic_passthrough");
    // The 9 and 5 tokens come from the usage in the endpoint's reply.
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 9);
    EXPECT_EQ(records[0].at("completionTokens").as_int64(), 5);
    EXPECT_EQ(records[0].at("model"), "deepseek-chat");
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].output);
    EXPECT_EQ(logs[0].output->text, response->body);
    ASSERT_TRUE(logs[0].input);
    EXPECT_EQ(logs[0].input->text, request);
}

TEST_F(AnthropicRelays, PassthroughStreamIsReframedWithLineFeeds) {
    start(UpstreamProvider::deepSeek, "deepseek-chat");
    upstream.setFallback(anthropicEndpointReply);
    auto response = exchange(R"({"model":"x","stream":true,"top_k":3,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
    std::string expected;
    // The expected stream is joined with "\n" only. The relayed body must equal it and hold no
    // carriage return.
    for (const auto& part : anthropicEventParts("deepseek-chat", "Hello from the Anthropic endpoint.", 9, 5, "\n"))
        expected += part;
    EXPECT_EQ(response->body, expected);
    EXPECT_EQ(response->body.find('\r'), std::string::npos);

    auto sent = json::parse(upstream.requests().at(0).body).as_object();
    EXPECT_FALSE(sent.contains("top_k"));
    EXPECT_EQ(upstream.requests().at(0).target, "/anthropic/v1/messages");
    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("wasStreaming"), true);
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 9);
    EXPECT_EQ(records[0].at("completionTokens").as_int64(), 5);
    EXPECT_FALSE(records[0].contains("streamOutcome"));
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].output);
    EXPECT_EQ(logs[0].output->text, expected);
}

TEST_F(AnthropicRelays, PassthroughFailuresForwardTheProviderBody) {
    start(UpstreamProvider::deepSeek, "deepseek-chat");
    const std::string providerError = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})";
    upstream.enqueue(FakeReply::json(429, providerError));
    // Passthrough forwards the provider's error body and status verbatim, unlike the translated
    // road.
    auto buffered = exchange(R"({"model":"x","messages":[]})");
    ASSERT_TRUE(buffered);
    EXPECT_EQ(buffered->status, 429);
    EXPECT_EQ(buffered->body, providerError);

    // A 500 with an empty body leaves nothing to forward, so the proxy writes an api_error of its
    // own.
    upstream.enqueue(FakeReply::json(500, ""));
    auto emptyBody = exchange(R"({"model":"x","stream":true,"messages":[]})");
    ASSERT_TRUE(emptyBody);
    EXPECT_EQ(emptyBody->status, 500);
    EXPECT_EQ(json::parse(emptyBody->body).at("error").at("type"), "api_error");
    awaitRecords(2);

    // A streamed request failing with 503 also gets the provider body verbatim.
    upstream.enqueue(FakeReply::json(503, providerError));
    auto streamed = exchange(R"({"model":"x","stream":true,"messages":[]})");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 503);
    EXPECT_EQ(streamed->body, providerError);
    awaitRecords(3);

    // Not one line: a bare, empty 200 and no record.
    FakeReply silentStream;
    silentStream.streamed = true;
    silentStream.headers.emplace_back("Content-Type", "text/event-stream");
    upstream.enqueue(silentStream);
    auto bare = exchange(R"({"model":"x","stream":true,"messages":[]})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 200);
    EXPECT_TRUE(bare->body.empty());

    // Broken after some lines: an Anthropic error event closes the stream.
    auto parts = anthropicEventParts("deepseek-chat", "partial", 9, 5, "\n");
    FakeReply broken;
    broken.streamed = true;
    broken.headers.emplace_back("Content-Type", "text/event-stream");
    // Two relayed events, then a reset: the proxy appends an error event, making three.
    broken.parts = {parts[0], parts[1]};
    broken.ending = FakeReply::Ending::reset;
    upstream.enqueue(broken);
    auto cut = exchange(R"({"model":"x","stream":true,"messages":[]})");
    ASSERT_TRUE(cut);
    auto events = parseEvents(cut->body);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back().name, "error");

    // Not UTF-8: the proxy's own 502.
    upstream.enqueue(FakeReply::json(200, "{\"text\":\"\xff\"}"));
    auto undecodable = exchange(R"({"model":"x","messages":[]})");
    ASSERT_TRUE(undecodable);
    EXPECT_EQ(undecodable->status, 502);
    EXPECT_EQ(json::parse(undecodable->body),
              json::parse(R"({"error":{"message":"Failed to decode passthrough response","type":"error","code":502}})"));

    // Four records: the 429, the 500, the 503 and the broken stream. The silent stream and the
    // undecodable reply left none.
    auto records = journalRecords(4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].at("upstreamFailure").at("httpStatus").as_int64(), 429);
    EXPECT_EQ(records[1].at("upstreamFailure").at("httpStatus").as_int64(), 500);
    EXPECT_EQ(records[2].at("upstreamFailure").at("httpStatus").as_int64(), 503);
    EXPECT_EQ(records[3].at("streamOutcome"), "upstream_error");
    EXPECT_EQ(records[3].at("promptTokens").as_int64(), 0);
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);  // only the buffered answer with a status is logged
    EXPECT_EQ(logs[0].statusCode, 429);
}

TEST_F(AnthropicRelays, GeminiThoughtSignatureIsInjectedIntoTheNextRequestUntilItExpires) {
    // The clock is shared through the pointer, so the test can move time forward for the store.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto store = std::make_shared<GoogleThoughtSignatureStore>(300, 1000, [now] { return *now; });
    start(UpstreamProvider::google, "gemini-2.5-flash", {}, std::nullopt, store);
    ToolCallScript script;
    script.model = "gemini-2.5-flash";
    // The first reply carries this tool call id and signature, and the store must tie the
    // signature to the id.
    script.toolCallID = "call_gemini_7";
    script.thoughtSignature = "c2lnbmF0dXJlLW9uZQ==";
    upstream.enqueue(FakeReply::json(200, chatToolCallBody(script)));
    auto first = exchange(weatherRequest);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // The tool_use block follows the text block; its id and input are replayed in the follow-up.
    auto toolUse = json::parse(first->body).at("content").at(1).as_object();
    std::string toolID(toolUse.at("id").as_string());

    // A follow-up conversation that repeats the tool_use and answers it with a tool_result for the
    // same id.
    auto followUp = [&] {
        json::object request = json::parse(weatherRequest).as_object();
        auto& conversation = request["messages"].as_array();
        conversation.push_back(json::object{
            {"role", "assistant"},
            {"content", json::array{json::object{
                            {"type", "tool_use"}, {"id", toolID}, {"name", "get_weather"}, {"input", toolUse.at("input")}}}}});
        conversation.push_back(json::object{
            {"role", "user"},
            {"content", json::array{json::object{{"type", "tool_result"}, {"tool_use_id", toolID}, {"content", "18C"}}}}});
        return json::serialize(request);
    };
    // Returns the first call of the first upstream message that has tool_calls, or an empty object
    // if there is none.
    auto sentCall = [&](std::size_t index) {
        auto body = json::parse(upstream.requests().at(index).body).as_object();
        for (const auto& message : body.at("messages").as_array()) {
            if (auto* calls = message.as_object().if_contains("tool_calls")) return calls->as_array().at(0).as_object();
        }
        return json::object{};
    };

    ASSERT_TRUE(exchange(followUp()));
    // Request 1 is the first follow-up. Its call carries the stored signature under
    // extra_content.google.thought_signature.
    auto call = sentCall(1);
    ASSERT_TRUE(call.contains("extra_content"));
    EXPECT_EQ(call.at("extra_content").at("google").at("thought_signature"), json::value(script.thoughtSignature));

    *now += std::chrono::seconds(301);
    // After 301 seconds, one past the store's 300, request 2 carries no extra_content.
    ASSERT_TRUE(exchange(followUp()));
    EXPECT_FALSE(sentCall(2).contains("extra_content"));  // expired after its lifetime
}

}  // namespace
