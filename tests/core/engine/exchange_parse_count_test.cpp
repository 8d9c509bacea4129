// Each body is parsed once on its way through the proxy: the request at intake, a buffered
// answer once for its repairs, receipts, translation, record and log. The parser's observer
// counts the parses of texts that carry a marker only the request (or only the answer) holds.
#include "core/format/json.hpp"
#include "core/records/session_stats.hpp"
#include "support/proxy_against_fake.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace corvane {
namespace {

using namespace corvane::testing;

// Only the request body holds this marker and only the upstream answer holds the next one, so a
// parse of any text holding a marker can be traced to one side of the exchange.
constexpr std::string_view requestMarker = "request-marker-5f1c";
constexpr std::string_view answerMarker = "answer-marker-9b2e";

// Atomics, so that a parse on a thread other than the test's is counted without a data race.
std::atomic<int> requestParses{0};
std::atomic<int> answerParses{0};

// A text holding both markers counts once on each side. A text holding neither, such as a
// configuration or a record without the bodies, is not counted at all.
void countParses(std::string_view text) {
    if (text.find(requestMarker) != std::string_view::npos) ++requestParses;
    if (text.find(answerMarker) != std::string_view::npos) ++answerParses;
}

// One buffered route: the client path and request body sent through the proxy to the named
// upstream, and the JSON that the fake upstream answers with.
struct CountCase {
    std::string name;
    UpstreamProvider provider;
    std::string path;
    std::string body;
    std::string answer;
};

// A buffered chat-completions answer whose message content is the answer marker. Its usage
// includes a cost, so the usage and cost readers also have something to read.
std::string chatAnswer() {
    return R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":"answer-marker-9b2e"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"cost":0.5}})";
}

// Six buffered routes. Each request body holds the request marker exactly once, and each answer
// holds the answer marker exactly once, so one parse of each side counts 1.
std::vector<CountCase> cases() {
    const std::string chat = R"({"model":"gpt-5","max_tokens":9,"temperature":1.0,"messages":[{"role":"user",)"
                             R"("content":"request-marker-5f1c"}]})";
    const std::string messages = R"({"model":"claude-x","max_tokens":9,"system":"s","messages":[{"role":"user",)"
                                 R"("content":"request-marker-5f1c"}]})";
    // A Messages-shaped answer for the passthrough row, where the upstream speaks the same format
    // as the client.
    const std::string anthropicAnswer =
        R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text",)"
        R"("text":"answer-marker-9b2e"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":2}})";
    return {
        // OpenAI: alias-free rules, parameter rewrite and the prompt-cache key, each a rewrite.
        {"chat openai", UpstreamProvider::openAI, "/v1/chat/completions", chat, chatAnswer()},
        {"chat openrouter", UpstreamProvider::openRouter, "/v1/chat/completions", chat, chatAnswer()},
        // Cerebras: the strict endpoint's system-message rule as well.
        {"chat cerebras", UpstreamProvider::cerebras, "/v1/chat/completions",
         R"({"model":"m","messages":[{"role":"user","content":"request-marker-5f1c"},{"role":"system","content":"s"}]})",
         chatAnswer()},
        {"chat minimax (answer repaired)", UpstreamProvider::miniMax, "/v1/chat/completions", chat, chatAnswer()},
        {"messages translated", UpstreamProvider::openRouter, "/v1/messages", messages, chatAnswer()},
        {"messages passthrough", UpstreamProvider::deepSeek, "/v1/messages", messages, anthropicAnswer},
    };
}

// The observer is installed before each test and removed after it, so counting never leaks into
// other tests that parse JSON.
class ExchangeParseCount : public ::testing::Test {
protected:
    void SetUp() override { json::setParseObserver(countParses); }
    void TearDown() override { json::setParseObserver(nullptr); }

    // Each test gets a fresh temporary home, and every row of one test writes to the same journal
    // path inside it.
    TempHome home;
};

TEST_F(ExchangeParseCount, EachBodyIsParsedOnceOnEveryRoute) {
    for (const auto& row : cases()) {
        // A new SessionStats for each row, so a row's record and journal work are separate from
        // the previous row's.
        auto stats = std::make_shared<SessionStats>(home.dataDir() / "journal.jsonl", "cli", "proxy-session");
        ProxyAgainstFake proxy(row.provider, stats);
        proxy.upstream.enqueue(FakeReply::json(200, row.answer));
        // The counters are reset after the proxy and the reply are built, so any parse done while
        // setting up is left out and only the exchange is counted.
        requestParses = 0;
        answerParses = 0;
        auto response = proxy.exchange(row.path, row.body);
        // An ASSERT leaves the whole test, so the rows after a missing response are not run.
        ASSERT_TRUE(response) << row.name;
        EXPECT_EQ(response->status, 200) << row.name << ": " << response->body;
        // The marker still being in the returned body shows that the answer went through, even on
        // routes that translate it.
        EXPECT_NE(response->body.find(answerMarker), std::string::npos) << row.name;
        // Counts are read only after the journal write has finished, so any parse done for the
        // record is included in the totals.
        stats->waitForJournal();
        EXPECT_EQ(requestParses.load(), 1) << row.name;
        EXPECT_EQ(answerParses.load(), 1) << row.name;
    }
}

// Each chunk of a stream is parsed once for completion, usage, cost, repairs and translation.
TEST_F(ExchangeParseCount, EachStreamChunkIsParsedOnce) {
    // Each of the four JSON chunks holds the marker; the last two hold it in an extra "x" field
    // because they carry no content. The [DONE] line holds none, so one parse per chunk totals 4.
    const std::vector<std::string> chatLines = {
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"answer-marker-9b2e 1"}}]})",
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"answer-marker-9b2e 2"}}]})",
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"x":"answer-marker-9b2e 3"})",
        R"(data: {"id":"c","model":"m","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"cost":0.1},"x":"answer-marker-9b2e 4"})",
        "data: [DONE]",
    };
    // MiniMax's Anthropic stream: its repairs rewrite most lines, the usage readers read them after.
    const std::vector<std::string> anthropicLines = {
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"","role":"","model":"m","content":[],"usage":{"input_tokens":5,"output_tokens":1}},"base_resp":{},"x":"answer-marker-9b2e 1"})",
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"answer-marker-9b2e 2"}})",
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"stop"},"usage":{"output_tokens":2,"cost":0.2},"x":"answer-marker-9b2e 3"})",
        "event: message_stop\n"
        R"(data: {"type":"message_stop","x":"answer-marker-9b2e 4"})",
    };
    // Streaming is requested in the body; the request must still be parsed only once.
    const std::string chat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"request-marker-5f1c"}]})";
    const std::string messages =
        R"({"model":"claude-x","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"request-marker-5f1c"}]})";
    // recordedCompletionTokens is the completion total the record should end with: 3 from the chat
    // usage chunk, and 2 for the Messages lines. There, message_start reports 1 output token and
    // message_delta reports 2, and the expected 2 (not 3) means the later count replaces the
    // earlier one.
    struct StreamCase {
        std::string name;
        UpstreamProvider provider;
        std::string path;
        std::string body;
        std::vector<std::string> lines;
        MiniMaxRoutingMode miniMaxRouting = MiniMaxRoutingMode::standard;
        std::int64_t recordedCompletionTokens;
    };
    const std::vector<StreamCase> streamed = {
        {"chat streamed", UpstreamProvider::openAI, "/v1/chat/completions", chat, chatLines, {}, 3},
        {"chat streamed minimax (chunks repaired)", UpstreamProvider::miniMax, "/v1/chat/completions", chat, chatLines,
         {}, 3},
        {"messages translated streamed", UpstreamProvider::openRouter, "/v1/messages", messages, chatLines, {}, 3},
        {"messages passthrough streamed", UpstreamProvider::deepSeek, "/v1/messages", messages, anthropicLines, {}, 2},
        {"messages passthrough streamed minimax (lines repaired)", UpstreamProvider::miniMax, "/v1/messages", messages,
         anthropicLines, MiniMaxRoutingMode::anthropicPassthrough, 2},
    };
    for (const auto& row : streamed) {
        auto stats = std::make_shared<SessionStats>(home.dataDir() / "journal.jsonl", "cli", "proxy-session");
        // The lambda captures row by reference and sets only the MiniMax routing mode on the
        // proxy's settings.
        ProxyAgainstFake proxy(row.provider, stats,
                               [&](ProxyConfigurationSettings& settings) { settings.miniMaxRoutingMode = row.miniMaxRouting; });
        proxy.upstream.enqueue(FakeReply::eventStream(row.lines));
        requestParses = 0;
        answerParses = 0;
        auto response = proxy.exchange(row.path, row.body);
        ASSERT_TRUE(response) << row.name;
        EXPECT_EQ(response->status, 200) << row.name;
        EXPECT_NE(response->body.find(answerMarker), std::string::npos) << row.name;
        stats->waitForJournal();
        EXPECT_EQ(requestParses.load(), 1) << row.name;
        // Four marked chunks, so 4 parses.
        EXPECT_EQ(answerParses.load(), 4) << row.name;
        // The usage still reaches the record from the one parse.
        EXPECT_EQ(stats->snapshot().totalCompletionTokens, row.recordedCompletionTokens) << row.name;
    }
}

}  // namespace
}  // namespace corvane
