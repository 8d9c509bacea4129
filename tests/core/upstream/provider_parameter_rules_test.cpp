/*
 * Checks AnthropicTranslator's provider-specific request repairs. These cover per-provider chat
 * parameter removal, renames and temperature clamping, and sanitizing of Anthropic passthrough
 * bodies. They also cover merging system messages into one leading message, and
 * normalizeStrictChatRequest, which applies that merge to raw body text for the Cerebras host.
 * Table cases run the three chat rules and compare whole JSON objects.
 */
#include "core/upstream/provider_parameter_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace AT = AnthropicTranslator;

// as_object throws unless the text is a JSON object, so every input and expected body here must be
// an object.
boost::json::object object(std::string_view text) { return boost::json::parse(text).as_object(); }

// The three chat rules, in the order every caller applies them.
boost::json::object chatRules(std::string_view body, UpstreamProvider provider) {
    auto result = object(body);
    AT::stripUnsupportedParameters(result, provider);
    AT::applyParameterRewrites(result, provider);
    AT::clampTemperature(result, provider);
    return result;
}

struct ChatCase {
    const char* name;
    UpstreamProvider provider;
    std::string input;
    std::string expected;
};

class ChatParameterRules : public ::testing::TestWithParam<ChatCase> {
protected:
    testing::TempHome home;
};

TEST_P(ChatParameterRules, RepairBodyForProvider) {
    const auto& c = GetParam();
    EXPECT_EQ(chatRules(c.input, c.provider), object(c.expected));
}

// Moonshot's kimi-k3 matches with exact case only and loses thinking and the sampling parameters;
// other Moonshot models lose temperature but keep thinking. For Moonshot and Mistral the
// max_completion_tokens value replaces max_tokens, so 50 beats 10 and 20 beats 3. Mistral also
// renames seed to random_seed. MiniMax temperatures are clamped to 0.01–1.0, but text is left
// alone. For OpenAI models such as gpt-5, o1, o3-mini and O4-mini, max_tokens moves to
// max_completion_tokens unless that key already exists, with a path prefix or trailing slash
// allowed. OpenRouter leaves the same model untouched.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatParameterRules,
    ::testing::Values(
        ChatCase{"moonshotKimiK3LosesThinking", UpstreamProvider::moonshot,
                 R"({"model":"kimi-k3","thinking":{"type":"enabled"},"temperature":0.3,"top_p":1,"n":2,"presence_penalty":0,"frequency_penalty":0,"stream":true})",
                 R"({"model":"kimi-k3","stream":true})"},
        ChatCase{"moonshotOtherModelKeepsThinking", UpstreamProvider::moonshot,
                 R"({"model":"kimi-k2","thinking":{"type":"enabled"},"temperature":0.3})",
                 R"({"model":"kimi-k2","thinking":{"type":"enabled"}})"},
        ChatCase{"moonshotCaseSensitiveModel", UpstreamProvider::moonshot, R"({"model":"Kimi-K3","thinking":1})",
                 R"({"model":"Kimi-K3","thinking":1})"},
        ChatCase{"moonshotMaxCompletionTokensRenamed", UpstreamProvider::moonshot,
                 R"({"model":"kimi-k2","max_completion_tokens":50,"max_tokens":10})",
                 R"({"model":"kimi-k2","max_tokens":50})"},
        ChatCase{"googleList", UpstreamProvider::google,
                 R"({"model":"g","logprobs":true,"top_logprobs":2,"logit_bias":{},"seed":1,"frequency_penalty":0,"presence_penalty":0,"temperature":2})",
                 R"({"model":"g","temperature":2})"},
        ChatCase{"deepseekList", UpstreamProvider::deepSeek,
                 R"({"model":"d","n":1,"max_completion_tokens":5,"logit_bias":{},"seed":1,"parallel_tool_calls":true,"max_tokens":9})",
                 R"({"model":"d","max_tokens":9})"},
        ChatCase{"metaList", UpstreamProvider::meta,
                 R"({"model":"m","stop":["x"],"verbosity":"low","logit_bias":{},"prediction":{},"web_search_options":{},"modalities":[],"audio":{},"top_p":1})",
                 R"({"model":"m","top_p":1})"},
        ChatCase{"mistralListAndRewrites", UpstreamProvider::mistral,
                 R"({"model":"x","logprobs":true,"top_logprobs":1,"logit_bias":{},"stream_options":{},"seed":7,"max_completion_tokens":20,"max_tokens":3})",
                 R"({"model":"x","random_seed":7,"max_tokens":20})"},
        ChatCase{"minimaxListAndClampLow", UpstreamProvider::miniMax,
                 R"({"model":"x","n":1,"response_format":{},"stream_options":{},"function_call":"auto","temperature":0})",
                 R"({"model":"x","temperature":0.01})"},
        ChatCase{"minimaxCNClampHigh", UpstreamProvider::miniMaxCN, R"({"temperature":1.5})", R"({"temperature":1.0})"},
        ChatCase{"minimaxKeepsInRange", UpstreamProvider::miniMax, R"({"temperature":0.7})", R"({"temperature":0.7})"},
        ChatCase{"minimaxIgnoresTextTemperature", UpstreamProvider::miniMax, R"({"temperature":"hot"})",
                 R"({"temperature":"hot"})"},
        ChatCase{"otherProviderKeepsTemperature", UpstreamProvider::groq, R"({"temperature":5,"seed":1})",
                 R"({"temperature":5,"seed":1})"},
        ChatCase{"openaiGpt5MovesMaxTokens", UpstreamProvider::openAI, R"({"model":"gpt-5","max_tokens":100})",
                 R"({"model":"gpt-5","max_completion_tokens":100})"},
        ChatCase{"openaiKeepsExistingMaxCompletionTokens", UpstreamProvider::openAI,
                 R"({"model":"o3-mini","max_tokens":100,"max_completion_tokens":7})",
                 R"({"model":"o3-mini","max_completion_tokens":7})"},
        ChatCase{"openaiPathAndCase", UpstreamProvider::openAI, R"({"model":"openai/O4-mini","max_tokens":1})",
                 R"({"model":"openai/O4-mini","max_completion_tokens":1})"},
        ChatCase{"openaiTrailingSlash", UpstreamProvider::openAI, R"({"model":"x/o1/","max_tokens":1})",
                 R"({"model":"x/o1/","max_completion_tokens":1})"},
        ChatCase{"openaiOlderModelUnchanged", UpstreamProvider::openAI, R"({"model":"gpt-4.1","max_tokens":100})",
                 R"({"model":"gpt-4.1","max_tokens":100})"},
        ChatCase{"openaiGpt4oUnchanged", UpstreamProvider::openAI, R"({"model":"gpt-4o","max_tokens":100})",
                 R"({"model":"gpt-4o","max_tokens":100})"},
        ChatCase{"sameModelOtherProviderUnchanged", UpstreamProvider::openRouter,
                 R"({"model":"openai/o4-mini","max_tokens":1})", R"({"model":"openai/o4-mini","max_tokens":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

// MiniMax drops the listed Anthropic-only keys, keeps metadata and clamps temperature 3 to 1.0.
// DeepSeek drops only top_k and metadata and keeps temperature 3. Mistral's body is left
// unchanged.
TEST(AnthropicPassthroughRules, RemovesListAndClamps) {
    testing::TempHome home;
    auto minimax = object(
        R"({"model":"m","top_k":1,"stop_sequences":[],"service_tier":"x","mcp_servers":[],"container":"c","context_management":{},"metadata":{},"temperature":3})");
    AT::sanitizeAnthropicPassthroughRequest(minimax, UpstreamProvider::miniMax);
    EXPECT_EQ(minimax, object(R"({"model":"m","metadata":{},"temperature":1.0})"));

    auto deepseek = object(R"({"model":"d","top_k":1,"metadata":{},"temperature":3,"stop_sequences":[]})");
    AT::sanitizeAnthropicPassthroughRequest(deepseek, UpstreamProvider::deepSeek);
    EXPECT_EQ(deepseek, object(R"({"model":"d","temperature":3,"stop_sequences":[]})"));

    auto mistral = object(R"({"top_k":1,"temperature":3})");
    AT::sanitizeAnthropicPassthroughRequest(mistral, UpstreamProvider::mistral);
    EXPECT_EQ(mistral, object(R"({"top_k":1,"temperature":3})"));
}

// Every string system message is folded into the first one, joined by a blank line, and the first
// keeps its other fields, such as name. Messages with no role, and empty objects, stay in place.
TEST(LeadingSystemMessages, MergesStringsInOrder) {
    testing::TempHome home;
    auto messages = boost::json::parse(
                        R"([{"role":"system","content":"S1","name":"a"},{"role":"user","content":"u1"},{"role":"assistant","content":"a1"},{"role":"system","content":"S2"},{"content":"x"},{}])")
                        .as_array();
    EXPECT_EQ(AT::leadingSystemMessages(messages),
              boost::json::parse(
                  R"([{"role":"system","content":"S1\n\nS2","name":"a"},{"role":"user","content":"u1"},{"role":"assistant","content":"a1"},{"content":"x"},{}])"));
}

// If any system content is a block array, string content becomes a text block and the blocks are
// concatenated. The merged message moves ahead of the user message.
TEST(LeadingSystemMessages, MergesBlocksWhenAnyContentIsBlocks) {
    testing::TempHome home;
    auto messages = boost::json::parse(
                        R"([{"role":"user","content":"u"},{"role":"system","content":"S1"},{"role":"system","content":[{"type":"text","text":"S2"}]}])")
                        .as_array();
    EXPECT_EQ(AT::leadingSystemMessages(messages),
              boost::json::parse(
                  R"([{"role":"system","content":[{"type":"text","text":"S1"},{"type":"text","text":"S2"}]},{"role":"user","content":"u"}])"));
}

// A single leading system message, or none, leaves the list as is. A system message whose content
// is a number, is missing, or is an array of plain strings also leaves the whole list unchanged.
TEST(LeadingSystemMessages, LeavesListAlone) {
    testing::TempHome home;
    for (const char* text : {
             R"([{"role":"system","content":"only"},{"role":"user","content":"u"}])",
             R"([{"role":"user","content":"u"}])",
             R"([{"role":"user","content":"u"},{"role":"system","content":7}])",
             R"([{"role":"user","content":"u"},{"role":"system"}])",
             R"([{"role":"user","content":"u"},{"role":"system","content":["x"]}])",
         }) {
        auto messages = boost::json::parse(text).as_array();
        EXPECT_EQ(AT::leadingSystemMessages(messages), messages) << text;
    }
}

class StrictChatRequest : public ::testing::Test {
protected:
    testing::TempHome home;
    // Built from the provider's default base URL, so the tests follow whatever host that provider
    // reports.
    std::string cerebrasURL{UpstreamProvider(UpstreamProvider::cerebras).defaultAPIBaseURL()};
};

TEST_F(StrictChatRequest, CerebrasGetsOneLeadingSystemMessage) {
    const std::string body =
        R"({"model":"c","messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"},{"role":"system","content":"S"}]})";
    // The trailing system message is moved to the front and the user and assistant order is kept.
    auto normalized = AT::normalizeStrictChatRequest(body, UpstreamProvider::cerebras, cerebrasURL);
    EXPECT_EQ(boost::json::parse(normalized),
              boost::json::parse(
                  R"({"model":"c","messages":[{"role":"system","content":"S"},{"role":"user","content":"u"},{"role":"assistant","content":"a"}]})"));
}

// The Cerebras host triggers the merge even under the OpenAI provider, and host case is ignored.
TEST_F(StrictChatRequest, CerebrasHostUnderAnotherProviderToo) {
    const std::string body =
        R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"u"},{"role":"system","content":"B"}]})";
    std::string upperHost = "https://API.CEREBRAS.AI/v1";
    // Confirms the default Cerebras URL uses this host, so the uppercase URL really is the same
    // host.
    ASSERT_NE(cerebrasURL.find("api.cerebras.ai"), std::string::npos);
    auto normalized = AT::normalizeStrictChatRequest(body, UpstreamProvider::openAI, upperHost);
    EXPECT_EQ(boost::json::parse(normalized),
              boost::json::parse(R"({"messages":[{"role":"system","content":"A\n\nB"},{"role":"user","content":"u"}]})"));
}

// When nothing needs changing, the exact input bytes come back, including the odd spacing around
// "model". The inputs cover: already first, a non-Cerebras host, an unparsable URL, a URL with no
// scheme, non-JSON text, a non-object message, and a non-object top level.
TEST_F(StrictChatRequest, UnchangedBytesOtherwise) {
    const std::string alreadyFirst =
        R"({"model" : "c", "messages":[{"role":"system","content":"S"},{"role":"user","content":"u"}]})";
    const std::string misplaced =
        R"({"messages":[{"role":"user","content":"u"},{"role":"system","content":"S"}]})";
    const std::string nonObjectElement = R"({"messages":[{"role":"user"},"text",{"role":"system","content":"S"}]})";
    EXPECT_EQ(AT::normalizeStrictChatRequest(alreadyFirst, UpstreamProvider::cerebras, cerebrasURL), alreadyFirst);
    EXPECT_EQ(AT::normalizeStrictChatRequest(misplaced, UpstreamProvider::openAI, "https://api.openai.com/v1"),
              misplaced);
    EXPECT_EQ(AT::normalizeStrictChatRequest(misplaced, UpstreamProvider::openAI, "not a url"), misplaced);
    EXPECT_EQ(AT::normalizeStrictChatRequest(misplaced, UpstreamProvider::openAI, "api.cerebras.ai/v1"), misplaced);
    EXPECT_EQ(AT::normalizeStrictChatRequest("not json", UpstreamProvider::cerebras, cerebrasURL), "not json");
    EXPECT_EQ(AT::normalizeStrictChatRequest(nonObjectElement, UpstreamProvider::cerebras, cerebrasURL),
              nonObjectElement);
    EXPECT_EQ(AT::normalizeStrictChatRequest("[1]", UpstreamProvider::cerebras, cerebrasURL), "[1]");
}

}  // namespace
}  // namespace corvane
