/*
 * Checks that responseFromOpenAI turns a parsed OpenAI-style chat completion into an
 * Anthropic-style message object with exactly eight keys. A parameterised suite runs each
 * ResponseCase's upstream JSON through the translator with a fixed model name. It compares
 * content, stop_reason and usage against expected JSON, and checks the fixed fields once per case.
 * Two further tests check the shape of generated message ids and the uppercase UUID given to a
 * tool call that arrives without an id.
 */
#include "core/translation/response_translation.hpp"

#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane::AnthropicTranslator {
namespace {

// Parses a JSON literal and returns its top-level object; every caller here passes object text.
boost::json::object object(std::string_view text) { return json::parse(text).as_object(); }

// One table row; name becomes the gtest case name through the lambda at the end of the
// instantiation, and stop reason is compared as a plain string while the other expectations are
// parsed JSON.
struct ResponseCase {
    const char* name;
    const char* upstream;
    const char* expectedContent;
    const char* expectedStopReason;
    const char* expectedUsage;
};

class ResponseTranslationTest : public ::testing::TestWithParam<ResponseCase> {
protected:
    testing::TempHome home;
};

TEST_P(ResponseTranslationTest, TranslatesContentStopReasonAndUsage) {
    const auto& c = GetParam();
    // The model argument replaces whatever the upstream sent, so the no_choices case with
    // "model":"up" still expects claude-sonnet-4.
    const auto payload = responseFromOpenAI(object(c.upstream), "claude-sonnet-4");
    // The eight keys are the seven checked below plus id, whose format is checked in ResponseIds.
    EXPECT_EQ(payload.size(), 8u);
    EXPECT_EQ(payload.at("type"), "message");
    EXPECT_EQ(payload.at("role"), "assistant");
    EXPECT_EQ(payload.at("model"), "claude-sonnet-4");
    EXPECT_TRUE(payload.at("stop_sequence").is_null());
    EXPECT_EQ(payload.at("content"), json::parse(c.expectedContent)) << c.name << ": " << json::write(payload.at("content"));
    EXPECT_EQ(payload.at("stop_reason"), c.expectedStopReason) << c.name;
    EXPECT_EQ(payload.at("usage"), json::parse(c.expectedUsage)) << c.name;
}

// With no usable first choice the content is one empty text block with end_turn. Missing usage
// becomes zeros, and usage values are copied as sent, so "7" stays a string. Any tool_use block
// forces stop_reason tool_use even over "length", and reasoning_content is dropped. Tool arguments
// that are empty, unparsable, not a string or parse to a scalar like "42" become {}, while "[1]"
// is kept. A missing name becomes "". A tool_calls list holding a non-object, or a non-object
// first choice, yields only the empty text block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseTranslationTest,
    ::testing::Values(
        ResponseCase{"no_choices", R"({"id":"x","model":"up"})", R"([{"type":"text","text":""}])", "end_turn",
                     R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"empty_choices_with_usage", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
                     R"([{"type":"text","text":""}])", "end_turn", R"({"input_tokens":3,"output_tokens":4})"},
        ResponseCase{"text_stop", R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"Hi"}}]})",
                     R"([{"type":"text","text":"Hi"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"text_length", R"({"choices":[{"finish_reason":"length","message":{"content":"Hi"}}]})",
                     R"([{"type":"text","text":"Hi"}])", "max_tokens", R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"text_and_tool_call",
                     R"({"choices":[{"finish_reason":"length","message":{"content":"Reading.","reasoning_content":"hidden",
                         "tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]}}],
                         "usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})",
                     R"([{"type":"text","text":"Reading."},{"type":"tool_use","id":"call_1","name":"read","input":{"path":"a"}}])",
                     "tool_use", R"({"input_tokens":12,"output_tokens":5})"},
        ResponseCase{"null_content_tool_only",
                     R"({"choices":[{"finish_reason":"stop","message":{"content":null,"tool_calls":[{"id":"call_1","function":{"name":"read","arguments":"[1]"}}]}}]})",
                     R"([{"type":"tool_use","id":"call_1","name":"read","input":[1]}])", "tool_use", R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"bad_arguments",
                     R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"x","arguments":""}},{"id":"b","function":{"arguments":"not json"}},
                         {"id":"c","function":{"name":"z","arguments":{"k":1}}},{"id":"d","function":{"name":"w","arguments":"42"}}]}}]})",
                     R"([{"type":"tool_use","id":"a","name":"x","input":{}},{"type":"tool_use","id":"b","name":"","input":{}},
                         {"type":"tool_use","id":"c","name":"z","input":{}},{"type":"tool_use","id":"d","name":"w","input":{}}])",
                     "tool_use", R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"tool_calls_reason_without_calls", R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"x","tool_calls":[]}}]})",
                     R"([{"type":"text","text":"x"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"tool_calls_not_all_objects", R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{}},3]}}]})",
                     R"([{"type":"text","text":""}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        ResponseCase{"partial_usage_kept_as_sent", R"({"usage":{"prompt_tokens":12,"completion_tokens":"7"}})",
                     R"([{"type":"text","text":""}])", "end_turn", R"({"input_tokens":12,"output_tokens":"7"})"},
        ResponseCase{"choices_with_non_object", R"({"choices":[1,{"message":{"content":"x"}}]})",
                     R"([{"type":"text","text":""}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call draws a new id of 28 characters: "msg_", then lowercase hex and hyphens, ending in
// '-'.
TEST(ResponseIds, MessageIdsAreFreshAndShaped) {
    const auto a = responseFromOpenAI(object("{}"), "m").at("id").as_string();
    const auto b = responseFromOpenAI(object("{}"), "m").at("id").as_string();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 28u);
    EXPECT_EQ(a.subview(0, 4), "msg_");
    EXPECT_EQ(a.back(), '-');
    for (std::size_t i = 4; i < a.size(); ++i) {
        const char c = a[i];
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a;
    }
}

// 36 characters is the textual UUID length, 32 hex digits plus four hyphens, here in uppercase.
TEST(ResponseIds, ToolCallWithoutIdGetsUpperCaseUuid) {
    const auto payload = responseFromOpenAI(object(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"x"}}]}}]})"), "m");
    const auto& id = payload.at("content").at(0).at("id").as_string();
    EXPECT_EQ(id.size(), 36u);
    for (const char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << id;
}

}  // namespace
}  // namespace corvane::AnthropicTranslator
