/*
 * Drives the streaming translator, which takes parsed OpenAI chat-completion chunks one at a time
 * through processStreamingChunk and returns Anthropic server-sent-event frames. Everything carried
 * between chunks lives in a StreamingState, and streamingFinishEvents later builds the closing
 * frames from that same state. The fixture's feed and finish append every frame to all, so a test
 * can replay the whole stream through decode, which checks each frame's wire layout. Tests cover
 * block opening and indexing, fragmented tool arguments, finish-reason mapping, usage and cache
 * counters, malformed chunks that emit nothing, and the standalone event builders.
 */
#include "core/translation/stream_translation.hpp"

#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane::AnthropicTranslator {
namespace {

boost::json::object object(std::string_view text) { return json::parse(text).as_object(); }

// One decoded frame: the name after "event: " and the parsed data payload.
struct Event {
    std::string type;
    boost::json::value data;
};

// Checks the frame layout and that the data names its own event type.
Event decode(const std::string& frame) {
    const std::string head = "event: ";
    // rfind with start position 0 can only match at the front, so this is a prefix test.
    EXPECT_EQ(frame.rfind(head, 0), 0u) << frame;
    const auto newline = frame.find('\n');
    Event event{frame.substr(head.size(), newline - head.size()), {}};
    EXPECT_EQ(frame.compare(newline, 7, "\ndata: "), 0) << frame;
    EXPECT_EQ(frame.substr(frame.size() - 2), "\n\n") << frame;
    // The data runs from just past "\ndata: " up to the two trailing newlines; with the first
    // newline at 20 it starts at 27.
    const std::string data = frame.substr(newline + 7, frame.size() - 2 - (newline + 7));
    // A raw newline would split the payload over several data lines, so the JSON must keep line
    // breaks escaped.
    EXPECT_EQ(data.find('\n'), std::string::npos) << frame;
    event.data = json::parse(data);
    EXPECT_EQ(event.data.at("type"), boost::json::value(event.type)) << frame;
    return event;
}

std::vector<Event> decodeAll(const std::vector<std::string>& frames) {
    std::vector<Event> events;
    for (const auto& frame : frames) events.push_back(decode(frame));
    return events;
}

class StreamTranslationTest : public ::testing::Test {
protected:
    // Reuses the fixture's state so chunks build on each other, and records the frames in all as
    // well as returning them.
    std::vector<std::string> feed(std::string_view chunk) {
        auto frames = processStreamingChunk(object(chunk), state, "claude-sonnet-4");
        all.insert(all.end(), frames.begin(), frames.end());
        return frames;
    }
    std::vector<std::string> finish() {
        auto frames = streamingFinishEvents(state);
        all.insert(all.end(), frames.begin(), frames.end());
        return frames;
    }

    testing::TempHome home;
    // The message id given here must reappear verbatim in message_start.
    StreamingState state{"request-1", "msg_0123456789abcdef01234567-"};
    std::vector<std::string> all;
};

// The role-only first chunk yields just message_start, and empty argument text yields no delta.
// The finish_reason and usage chunks emit nothing, so all closing frames come from finish.
TEST_F(StreamTranslationTest, TextThenFragmentedToolCallThenUsage) {
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Let me "}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"check."}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_42","type":"function","function":{"name":"read_file","arguments":""}}]}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a"}}]}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":".txt\"}"}}]}}]})");
    feed(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    feed(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":31,"completion_tokens":17,"total_tokens":48}})");
    finish();

    const auto events = decodeAll(all);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"message_start", R"({"type":"message_start","message":{"id":"msg_0123456789abcdef01234567-","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"},
        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}})"},
        {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_42","name":"read_file","input":{}}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"th\":\"a"}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
        {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":31,"output_tokens":17}})"},
        {"message_stop", R"({"type":"message_stop"})"},
    };
    // Stops here so the loop never indexes past the shorter list.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].type, expected[i].first) << i;
        EXPECT_EQ(events[i].data, json::parse(expected[i].second)) << i << ": " << all[i];
    }
    // Counts only the eight frames emitted by feed: message_start, one text start, two text
    // deltas, one tool start and three argument deltas; the four closing frames are not counted.
    EXPECT_EQ(state.streamedEventCount, 8);
    // Argument bytes add up across fragments: 4 for {"pa, 6 for th":"a and 6 for .txt"} give 16.
    EXPECT_EQ(state.toolStatesByOpenAIIndex.at(0).argsBytes, 16);
    EXPECT_EQ(state.lastSeenPromptTokens, 31);
    // Closing reads the state and changes nothing.
    EXPECT_EQ(streamingFinishEvents(state), streamingFinishEvents(state));
}

TEST_F(StreamTranslationTest, FirstRoleOnlyDeltaYieldsOnlyMessageStart) {
    const auto frames = feed(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})");
    ASSERT_EQ(frames.size(), 1u);
    const auto event = decode(frames[0]);
    EXPECT_EQ(event.type, "message_start");
    EXPECT_EQ(event.data.at("message").at("usage"), json::parse(R"({"input_tokens":0,"output_tokens":0})"));
}

// The empty content still sends message_start but opens no text block; the space then yields a
// block start and its delta.
TEST_F(StreamTranslationTest, WhitespaceTextIsSentEmptyIsNot) {
    feed(R"({"choices":[{"delta":{"content":""}}]})");
    EXPECT_FALSE(state.textAnthropicIndex);
    const auto frames = feed(R"({"choices":[{"delta":{"content":" "}}]})");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(decode(frames[1]).data.at("delta").at("text"), " ");
}

// Text arriving after a tool block reuses text block 0 rather than opening a new one. Closing
// gives stop 0, stop 1, message_delta and message_stop, with tool_use chosen though no
// finish_reason was ever sent.
TEST_F(StreamTranslationTest, TextAfterToolKeepsItsIndexAndBlocksCloseInOpeningOrder) {
    feed(R"({"choices":[{"delta":{"content":"a"}}]})");
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{}"}}]}}]})");
    const auto frames = feed(R"({"choices":[{"delta":{"content":"b"}}]})");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(decode(frames[0]).data.at("index"), 0);
    const auto closing = decodeAll(finish());
    ASSERT_EQ(closing.size(), 4u);
    EXPECT_EQ(closing[0].data.at("index"), 0);
    EXPECT_EQ(closing[1].data.at("index"), 1);
    EXPECT_EQ(closing[2].data.at("delta").at("stop_reason"), "tool_use");
}

// Frames follow entry order within a chunk, each mapped through toolStatesByOpenAIIndex to its own
// block index.
TEST_F(StreamTranslationTest, TwoToolCallsInOneChunk) {
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one"}},{"index":1,"id":"b","function":{"name":"two"}}]}}]})");
    const auto frames = feed(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"x\":1}"}},{"index":0,"function":{"arguments":"{}"}}]}}]})");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(decode(frames[0]).data.at("index"), 1);
    EXPECT_EQ(decode(frames[1]).data.at("index"), 0);
    EXPECT_EQ(state.toolStatesByOpenAIIndex.at(1).name, "two");
}

// An entry with no index, id or name is treated as OpenAI index 0, named "tool", and given a
// 36-character generated id; the three frames are message_start, block start and the argument
// delta.
TEST_F(StreamTranslationTest, ToolDefaultsAndLaterIdsIgnored) {
    const auto frames = feed(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\""}}]}}]})");
    ASSERT_EQ(frames.size(), 3u);
    const auto start = decode(frames[1]).data.at("content_block");
    EXPECT_EQ(start.at("name"), "tool");
    EXPECT_EQ(start.at("id").as_string().size(), 36u);
    EXPECT_EQ(decode(frames[2]).data.at("delta").at("partial_json"), "{\"a\"");
    // A later entry for the same index opens nothing, whatever id or name it carries.
    const auto more = feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"other","function":{"name":"n","arguments":":1}"}}]}}]})");
    ASSERT_EQ(more.size(), 1u);
    // 4 bytes from {"a" plus 3 from :1} give 7.
    EXPECT_EQ(state.toolStatesByOpenAIIndex.at(0).argsBytes, 7);
}

// After "length" and then "content_filter" the closing reason is max_tokens; finish()[1] is the
// message_delta because one text block closes first.
TEST_F(StreamTranslationTest, FinishReasonMapping) {
    feed(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})");
    feed(R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})");
    EXPECT_EQ(decode(finish()[1]).data.at("delta").at("stop_reason"), "max_tokens");

    // A "tool_calls" finish with no tool block opened maps to end_turn.
    StreamingState other("r", "m");
    processStreamingChunk(object(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"tool_calls"}]})"), other, "m");
    EXPECT_EQ(decode(streamingFinishEvents(other)[1]).data.at("delta").at("stop_reason"), "end_turn");
}

// A choice carrying only finish_reason emits no frame but still sets the final stop reason.
TEST_F(StreamTranslationTest, FinishWithoutDeltaYieldsNothingButCounts) {
    feed(R"({"choices":[{"delta":{"content":"x"}}]})");
    EXPECT_TRUE(feed(R"({"choices":[{"finish_reason":"length"}]})").empty());
    EXPECT_EQ(state.finalStopReason, "max_tokens");
}

// No choices means message_start is never sent, yet usage is still recorded; with nothing started,
// finish emits nothing.
TEST_F(StreamTranslationTest, StreamWithoutDeltaHasNoClosingFrames) {
    EXPECT_TRUE(feed(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})").empty());
    EXPECT_EQ(state.lastSeenCompletionTokens, 2);
    EXPECT_TRUE(finish().empty());
}

// An error object, non-array choices, a non-object delta, a tool_calls list holding a non-object,
// non-string content and non-array tool_calls each yield no frames. Closing then gives block stop,
// message_delta and message_stop.
TEST_F(StreamTranslationTest, ErrorAndGarbageChunksMidStreamProduceNothing) {
    feed(R"({"choices":[{"delta":{"content":"partial"}}]})");
    EXPECT_TRUE(feed(R"({"error":{"message":"overloaded","type":"server_error","code":529}})").empty());
    EXPECT_TRUE(feed(R"({"choices":"nope","usage":[1]})").empty());
    EXPECT_TRUE(feed(R"({"choices":[{"delta":"x"}]})").empty());
    EXPECT_TRUE(feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0},"x"]}}]})").empty());
    EXPECT_TRUE(feed(R"({"choices":[{"delta":{"content":7,"tool_calls":{"index":0}}}]})").empty());
    const auto closing = decodeAll(finish());
    ASSERT_EQ(closing.size(), 3u);
    EXPECT_EQ(closing[1].data.at("delta").at("stop_reason"), "end_turn");
    // No usage chunk said how many prompt tokens: the count is left out, not guessed as 0.
    EXPECT_EQ(closing[1].data.at("usage"), json::parse(R"({"output_tokens":0})"));
}

// The last readable prompt count wins: 80, then 50, while "n/a" is skipped so 50 stays. Completion
// tokens follow the latest value, 10.
TEST_F(StreamTranslationTest, ClosingUsageCarriesTheLastReportedPromptTokens) {
    feed(R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":80}})");
    feed(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
    feed(R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":9}})");
    feed(R"({"choices":[],"usage":{"prompt_tokens":"n/a","completion_tokens":10}})");
    EXPECT_EQ(decode(finish()[1]).data.at("usage"), json::parse(R"({"input_tokens":50,"output_tokens":10})"));
    // "message_start" went out before any usage and keeps its zeros.
    EXPECT_EQ(decode(all[0]).data.at("message").at("usage"), json::parse(R"({"input_tokens":0,"output_tokens":0})"));

    // A reported prompt count of 0 is emitted as input_tokens 0, unlike the case where none was
    // reported and the field is left out.
    StreamingState zero("r", "m");
    processStreamingChunk(object(R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":0}})"), zero, "m");
    EXPECT_EQ(decode(streamingFinishEvents(zero)[1]).data.at("usage"), json::parse(R"({"input_tokens":0,"output_tokens":0})"));
}

TEST_F(StreamTranslationTest, CacheFiguresFromUsage) {
    // OpenAI shape: cached_tokens 30 of 100 prompt tokens gives hit 30 and miss 100 - 30 = 70,
    // with no write figure.
    feed(R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30}}})");
    EXPECT_EQ(state.lastSeenPromptCacheHitTokens, 30);
    EXPECT_EQ(state.lastSeenPromptCacheMissTokens, 70);
    EXPECT_EQ(state.lastSeenPromptCacheWriteTokens, std::nullopt);

    StreamingState anthropic("r", "m");
    // Anthropic shape: cache reads 40 count as hits, and miss is input 10 plus creation 5 = 15,
    // with write 5.
    processStreamingChunk(object(R"({"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":40}})"), anthropic, "m");
    EXPECT_EQ(anthropic.lastSeenPromptCacheHitTokens, 40);
    EXPECT_EQ(anthropic.lastSeenPromptCacheMissTokens, 15);
    EXPECT_EQ(anthropic.lastSeenPromptCacheWriteTokens, 5);

    // Absent and unreadable figures keep earlier values.
    processStreamingChunk(object(R"({"usage":{"prompt_tokens":-1,"completion_tokens":"1 2","prompt_cache_hit_tokens":"+7"}})"), anthropic, "m");
    // -1 and "1 2" are rejected, so both counters keep their unset value of 0.
    EXPECT_EQ(anthropic.lastSeenPromptTokens, 0);
    EXPECT_EQ(anthropic.lastSeenCompletionTokens, 0);
    // A numeric string with a leading plus, "+7", is accepted and replaces the hit count of 40.
    EXPECT_EQ(anthropic.lastSeenPromptCacheHitTokens, 7);
    EXPECT_EQ(anthropic.lastSeenPromptCacheMissTokens, 15);
}

TEST(StreamEvents, BuildersAndFixedDoneEvents) {
    // Both arguments are ignored; the three frames are fixed: block 0 stop, an end_turn
    // message_delta reporting only output_tokens 0, and message_stop.
    const auto done = decodeAll(streamingDoneEvents("ignored", "ignored"));
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].data, json::parse(R"({"type":"content_block_stop","index":0})"));
    EXPECT_EQ(done[1].data, json::parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":0}})"));
    EXPECT_EQ(done[2].type, "message_stop");
    // Text with quotes, control characters and non-ASCII survives the frame intact.
    const std::string tricky = "a\"b\\c\n\t\x01 é 🎉 </script>";
    EXPECT_EQ(decode(streamingDeltaEvent(3, tricky)).data.at("delta").at("text"), boost::json::value(tricky));
    // Byte-for-byte frame: compact JSON followed by the blank line that ends the event.
    EXPECT_EQ(streamingMessageStopEvent(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

}  // namespace
}  // namespace corvane::AnthropicTranslator
