/*
 * Tests the Anthropic passthrough helpers. Usage is pulled from streamed lines and from whole
 * bodies into an AnthropicUsageSnapshot. MiniMax stream lines and full responses are repaired into
 * Anthropic shape, and errorJSON builds error bodies. Repairs apply to MiniMax and MiniMax CN;
 * DeepSeek output and anything that is not a JSON object come back unchanged. Snapshot fields
 * compare in this order: model, prompt tokens, completion tokens, cache-hit tokens, a fifth count,
 * then cache-creation tokens.
 */
#include "core/translation/passthrough_validation.hpp"

#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane::AnthropicTranslator {
namespace {

class PassthroughTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(PassthroughTest, UsageOfMessageStartLine) {
    // Prompt tokens sum all three input counts, 12 + 100 + 8 = 120. Cache hits are 100, and the
    // fifth count is 12 + 8 = 20, the input not read from cache.
    const auto usage = anthropicPassthroughUsageFromStreamingLine(
        R"(data: {"type":"message_start","message":{"id":"m","model":"MiniMax-M2","usage":{"input_tokens":12,"cache_read_input_tokens":100,"cache_creation_input_tokens":8,"output_tokens":1}}})");
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, (AnthropicUsageSnapshot{"MiniMax-M2", 120, 1, 100, 20, 8}));
}

TEST_F(PassthroughTest, UsageOfMessageDeltaLineWithoutSpace) {
    // Leading spaces, no space after "data:" and a trailing CRLF are all tolerated; only the
    // output count is known, so every other field stays empty.
    const auto usage = anthropicPassthroughUsageFromStreamingLine(
        "  data:{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":50}}\r\n");
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, (AnthropicUsageSnapshot{std::nullopt, std::nullopt, 50, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(PassthroughTest, LinesWithoutUsage) {
    // Done markers, non-data lines, broken or non-object JSON, events without usage and the empty
    // line all yield nothing.
    for (const char* line : {"data: [DONE]", "data:  [DONE] ", "event: message_start", "data: {broken", "data: [1]",
                             R"(data: {"type":"ping"})", ""})
        EXPECT_EQ(anthropicPassthroughUsageFromStreamingLine(line), std::nullopt) << line;
}

TEST_F(PassthroughTest, UsageOfChatCompletionsBody) {
    // The model is trimmed to "gpt", and 500 prompt minus 400 cached gives 100 in the fifth field.
    const auto usage = anthropicPassthroughUsage(std::string_view(
        R"({"model":" gpt ","usage":{"prompt_tokens":500,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":400}}})"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, (AnthropicUsageSnapshot{"gpt", 500, 20, 400, 100, std::nullopt}));
    EXPECT_EQ(anthropicPassthroughUsage(std::string_view("not json")), std::nullopt);
    // An empty usage object with no model gives nothing at all, but a model alone still yields a
    // snapshot.
    EXPECT_EQ(anthropicPassthroughUsage(std::string_view(R"({"usage":{}})")), std::nullopt);
    EXPECT_EQ(anthropicPassthroughUsage(std::string_view(R"({"model":"m"})")),
              (AnthropicUsageSnapshot{"m", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(PassthroughTest, PromptTokensFromMissesAlone) {
    // When only the miss count is present, it also becomes the prompt total, while the hit count
    // stays empty.
    const auto usage = anthropicPassthroughUsage(std::string_view(R"({"usage":{"prompt_cache_miss_tokens":9}})"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->promptTokens, 9);
    EXPECT_EQ(usage->promptCacheHitTokens, std::nullopt);
}

TEST_F(PassthroughTest, MiniMaxStreamLinesAreRepaired) {
    // The repaired message_start loses base_resp and input_sensitive, an empty role becomes
    // assistant, and a missing message id is filled with a 24-character value starting with
    // msg_minimax_.
    const auto line = validateAnthropicPassthroughStreamingLine(
        R"(data: {"type":"message_start","base_resp":{"status_code":0},"input_sensitive":false,"message":{"role":"","content":[]}})",
        UpstreamProvider::miniMax);
    // rfind at position 0 tests for the prefix; a rewritten line uses "data: " with a space.
    ASSERT_EQ(line.rfind("data: ", 0), 0u);
    const auto object = json::parse(line.substr(6)).as_object();
    EXPECT_FALSE(object.contains("base_resp"));
    EXPECT_FALSE(object.contains("input_sensitive"));
    EXPECT_EQ(object.at("message").at("role"), "assistant");
    const auto& id = object.at("message").at("id").as_string();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.subview(0, 12), "msg_minimax_");

    // MiniMax CN gets the same repair, so stop becomes end_turn.
    const auto delta = validateAnthropicPassthroughStreamingLine(
        R"(data: {"type":"message_delta","delta":{"stop_reason":"stop"}})", UpstreamProvider::miniMaxCN);
    EXPECT_EQ(json::parse(delta.substr(6)).at("delta").at("stop_reason"), "end_turn");
    // A null stop_reason is left null rather than mapped.
    const auto kept = validateAnthropicPassthroughStreamingLine(
        R"(data: {"type":"message_delta","delta":{"stop_reason":null}})", UpstreamProvider::miniMax);
    EXPECT_TRUE(json::parse(kept.substr(6)).at("delta").at("stop_reason").is_null());
}

TEST_F(PassthroughTest, OtherLinesPassUnchanged) {
    const std::string withBase = R"(data: {"base_resp":{"status_code":1}})";
    // DeepSeek keeps base_resp; the line is returned exactly as given.
    EXPECT_EQ(validateAnthropicPassthroughStreamingLine(withBase, UpstreamProvider::deepSeek), withBase);
    // Even the data line without a space comes back byte for byte, since nothing in it needs
    // repair.
    for (const char* line : {"data: [DONE]", "event: message_start", "data: not json", "data: [1]", ":comment", "data:{\"a\":1}"})
        EXPECT_EQ(validateAnthropicPassthroughStreamingLine(line, UpstreamProvider::miniMax), line);
}

TEST_F(PassthroughTest, ErrorBodyEscapes) {
    // The message holds a quote, a newline, a slash and a backslash; comparing parsed values makes
    // the choice of escapes irrelevant.
    const std::string message = "He said \"no\"\nthen left / \\";
    const auto body = json::parse(errorJSON(message));
    EXPECT_EQ(body, json::parse(R"({"type":"error","error":{"type":"api_error","message":"He said \"no\"\nthen left / \\"}})"));
}

}  // namespace
}  // namespace corvane::AnthropicTranslator

namespace corvane::AnthropicTranslator {
namespace {

class PassthroughResponseTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(PassthroughResponseTest, MiniMaxAnswerIsMadeToConform) {
    // A full MiniMax response with provider-only members, an empty role, stop as the stop reason,
    // and a reasoning block among other blocks.
    const auto result = validateAnthropicPassthroughResponse(200, R"({"type":"message","role":"","stop_reason":"stop",
        "base_resp":{"status_code":0,"status_msg":""},"input_sensitive":false,"output_sensitive_type":0,
        "content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"a","name":"n","input":{}},
                   {"type":"reasoning","text":"r","extra":1},{"type":"text","text":"x"}],"usage":{"input_tokens":3}})",
                                                             UpstreamProvider::miniMax);
    EXPECT_EQ(result.statusCode, 200);
    auto body = json::parse(result.data).as_object();
    const auto id = body.at("id").as_string();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.subview(0, 12), "msg_minimax_");
    // The id has a random part, so it is checked by shape and then removed before the exact
    // comparison.
    body.erase("id");
    // Provider members are gone and role and stop_reason are mapped. Thinking and tool_use blocks
    // stay, and the reasoning block becomes a text block that keeps its text and its extra member.
    EXPECT_EQ(boost::json::value(body), json::parse(R"({"type":"message","role":"assistant","stop_reason":"end_turn",
        "content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"a","name":"n","input":{}},
                   {"type":"text","text":"r","extra":1},{"type":"text","text":"x"}],"usage":{"input_tokens":3}})"));
}

TEST_F(PassthroughResponseTest, NullStopReasonAndExistingIdStay) {
    // An id that is already present is kept, and nothing else here needs repair.
    const auto result = validateAnthropicPassthroughResponse(200, R"({"id":"msg_1","stop_reason":null})", UpstreamProvider::miniMaxCN);
    EXPECT_EQ(json::parse(result.data), json::parse(R"({"id":"msg_1","stop_reason":null})"));
}

TEST_F(PassthroughResponseTest, EmbeddedErrorBecomesAnthropicError) {
    // MiniMax code 1008 inside a 200 body becomes a 429 rate_limit_error, with the message
    // trimmed.
    const auto result = validateAnthropicPassthroughResponse(
        200, R"({"base_resp":{"status_code":1008,"status_msg":"  insufficient balance "},"content":[]})", UpstreamProvider::miniMax);
    EXPECT_EQ(result.statusCode, 429);
    EXPECT_EQ(json::parse(result.data),
              json::parse(R"({"type":"error","error":{"type":"rate_limit_error","message":"insufficient balance"}})"));
}

TEST_F(PassthroughResponseTest, OtherProvidersAndUnparsableBodiesPassByteForByte) {
    const std::string body = R"({"base_resp":{"status_code":1},"stop_reason":"stop"})";
    // DeepSeek responses, even with MiniMax-style members, pass through with status and body
    // untouched.
    EXPECT_EQ(validateAnthropicPassthroughResponse(503, body, UpstreamProvider::deepSeek),
              (NormalizedOpenAICompatibleResponse{503, body}));
    // Bodies that are not a JSON object also pass unchanged for MiniMax, with their status kept.
    for (const char* raw : {"not json", "[1,2]", "", "{\"a\":"})
        EXPECT_EQ(validateAnthropicPassthroughResponse(500, raw, UpstreamProvider::miniMax),
                  (NormalizedOpenAICompatibleResponse{500, raw}));
}

}  // namespace
}  // namespace corvane::AnthropicTranslator
