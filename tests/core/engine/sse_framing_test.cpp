/*
 * Checks the line framing and error events for server-sent event streams. A stream line gets its
 * terminator, and a failure becomes an error event in two wire formats with sorted, escaped JSON.
 * Stream outcomes are mapped to and from text. Every case compares exact strings, so any change in
 * spacing, key order or escaping fails here.
 */
#include "core/engine/sse_framing.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvane;

// A line that begins with "data:" ends with a blank line so the event closes. Any other line gets
// one newline, including one with a leading space or a ":" comment. An empty line stays empty.
TEST(SSEFraming, TerminatesLines) {
    corvane::testing::TempHome home;
    EXPECT_EQ(SSEFraming::terminated(""), "");
    EXPECT_EQ(SSEFraming::terminated("data: [DONE]"), "data: [DONE]\n\n");
    EXPECT_EQ(SSEFraming::terminated("data:{}"), "data:{}\n\n");
    EXPECT_EQ(SSEFraming::terminated("event: message_start"), "event: message_start\n");
    EXPECT_EQ(SSEFraming::terminated(" data: x"), " data: x\n");
    EXPECT_EQ(SSEFraming::terminated(": keep-alive"), ": keep-alive\n");
}

// Keys come out sorted (code, message, type; error before type), and the OpenAI chat form has no
// event line. In the message, a slash is written as \/ and a quote as \".
TEST(StreamErrorEvent, BuildsSortedEventsWithEscaping) {
    corvane::testing::TempHome home;
    EXPECT_EQ(StreamErrorEvent::anthropic("boom"),
              "event: error\ndata: {\"error\":{\"message\":\"boom\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n");
    EXPECT_EQ(StreamErrorEvent::openAIChat(StreamErrorEvent::interruptedMessage, StreamErrorEvent::interruptedCode),
              std::string("data: {\"error\":{\"code\":\"stream_interrupted\",\"message\":\"") +
                  StreamErrorEvent::interruptedMessage + "\",\"type\":\"server_error\"}}\n\n");
    EXPECT_EQ(StreamErrorEvent::openAIChat("a/b \"c\"", "x"),
              "data: {\"error\":{\"code\":\"x\",\"message\":\"a\\/b \\\"c\\\"\",\"type\":\"server_error\"}}\n\n");
}

// A blank detail drops the parenthesis entirely. Otherwise the detail is trimmed and cut to its
// first 300 characters, as the 500-character case shows.
TEST(StreamErrorEvent, FailureSentence) {
    corvane::testing::TempHome home;
    EXPECT_EQ(StreamErrorEvent::upstreamFailureMessage(" \n\t "),
              "Corvane: the upstream model stream failed before the response finished. The response is incomplete.");
    EXPECT_EQ(StreamErrorEvent::upstreamFailureMessage("  reset  "),
              "Corvane: the upstream model stream failed before the response finished (reset). The response is "
              "incomplete.");
    auto longDetail = std::string(500, 'x');
    EXPECT_EQ(StreamErrorEvent::upstreamFailureMessage(longDetail),
              "Corvane: the upstream model stream failed before the response finished (" + std::string(300, 'x') +
                  "). The response is incomplete.");
}

// Parsing is case sensitive, so "Completed" yields no outcome.
TEST(StreamOutcome, TextsRoundTrip) {
    EXPECT_EQ(streamOutcomeFromText("upstream_error"), StreamOutcome::upstreamError);
    EXPECT_EQ(streamOutcomeFromText("completed"), StreamOutcome::completed);
    EXPECT_EQ(streamOutcomeFromText("Completed"), std::nullopt);
    EXPECT_EQ(streamOutcomeText(StreamOutcome::interrupted), "interrupted");
    EXPECT_EQ(streamOutcomeText(StreamOutcome::upstreamError), "upstream_error");
}

}  // namespace
