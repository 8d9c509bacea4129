/*
 * Tests how MiniMax answers in the OpenAI-compatible format are normalized, both whole and
 * streamed. A base_resp with a positive code, even one written as a numeric string, becomes an
 * error object with a mapped HTTP status and type, plus the code as a string. A clean answer loses
 * its provider-only members, gets role assistant, and gets an id when it has none. The streaming
 * form shares an OpenAICompatibleStreamingNormalizationContext across lines so that every chunk
 * carries one id. Other providers, and bodies that are not JSON objects, pass unchanged.
 */
#include "core/format/json.hpp"
#include "core/translation/provider_response_normalization.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace AnthropicTranslator;

const UpstreamProvider miniMax = UpstreamProvider::miniMax;

// as_object throws if the text parses to anything other than an object.
boost::json::object parsedObject(const std::string& text) { return json::parse(text).as_object(); }

// The message goes through json::write, so quotes and newlines inside it stay valid JSON.
std::string errorBody(int providerCode, const std::string& message) {
    return R"({"base_resp":{"status_code":)" + std::to_string(providerCode) + R"(,"status_msg":)" +
           json::write(boost::json::value(message)) + "}}";
}

TEST(ProviderResponseNormalization, EmbeddedErrorsBecomeStatusTypeAndCode) {
    struct Case {
        int providerCode;
        std::string message;
        int status;
        std::string type;
        std::string expectedMessage;
    };
    // 1004 maps to 401, 1008 and 429 both map to 429, 2013 maps to 404, and any other code maps to
    // 400. Messages are trimmed, and a blank one is replaced by MiniMax request failed.
    const std::vector<Case> cases{
        {1004, "  Invalid API Key provided \n", 401, "authentication_error", "Invalid API Key provided"},
        {1008, "insufficient BALANCE", 429, "rate_limit_error", "insufficient BALANCE"},
        {2013, "model not found", 404, "invalid_request_error", "model not found"},
        {1000, "something odd", 400, "invalid_request_error", "something odd"},
        {429, "something odd", 429, "rate_limit_error", "something odd"},
        {1000, "   ", 400, "invalid_request_error", "MiniMax request failed"},
    };
    for (const auto& c : cases) {
        auto result = normalizeOpenAICompatibleResponse(200, errorBody(c.providerCode, c.message), miniMax);
        EXPECT_EQ(result.statusCode, c.status) << c.message;
        auto error = parsedObject(result.data).at("error").as_object();
        EXPECT_EQ(error.at("message").as_string(), c.expectedMessage);
        EXPECT_EQ(error.at("type").as_string(), c.type);
        // The error code is the provider code rendered as a string, for example 1004 becomes
        // "1004".
        EXPECT_EQ(error.at("code").as_string(), std::to_string(c.providerCode));
    }
    // A string code "7" still counts as an error, and a missing status_msg falls back to the
    // default message.
    auto absentMessage = normalizeOpenAICompatibleResponse(200, R"({"base_resp":{"status_code":"7"}})", miniMax);
    EXPECT_EQ(absentMessage.statusCode, 400);
    EXPECT_EQ(parsedObject(absentMessage.data).at("error").at("message").as_string(), "MiniMax request failed");
}

TEST(ProviderResponseNormalization, NoEmbeddedErrorForZeroNegativeOrOddCodes) {
    // Code 0, a negative code, a string that is not all digits, and a base_resp that is not an
    // object are none of them errors.
    for (const char* baseResp : {R"({"status_code":0,"status_msg":"ok"})", R"({"status_code":-3,"status_msg":"x"})",
                                 R"({"status_code":"12a","status_msg":"x"})", R"("not an object")"}) {
        auto root = parsedObject(std::string(R"({"base_resp":)") + baseResp + "}");
        EXPECT_FALSE(miniMaxEmbeddedError(root)) << baseResp;
    }
}

TEST(ProviderResponseNormalization, CleanAnswerIsSanitisedAndGetsAnId) {
    // A clean MiniMax CN answer; its status of 201 passes through unchanged.
    const std::string body = R"({"base_resp":{"status_code":0,"status_msg":"success"},"input_sensitive":false,
      "output_sensitive_type":0,"choices":[{"message":{"role":"","content":"hi","reasoning_details":[1]}},
      {"delta":{"role":"assistant","reasoning_details":"x"}}],
      "usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2,"total_characters":99}})";
    auto result = normalizeOpenAICompatibleResponse(201, body, UpstreamProvider::miniMaxCN);
    EXPECT_EQ(result.statusCode, 201);
    auto root = parsedObject(result.data);
    EXPECT_FALSE(root.contains("base_resp"));
    EXPECT_FALSE(root.contains("input_sensitive"));
    EXPECT_FALSE(root.contains("output_sensitive_type"));
    // Only total_characters leaves usage; the three token counts stay.
    EXPECT_EQ(root.at("usage").as_object().size(), 3u);
    EXPECT_FALSE(root.at("usage").as_object().contains("total_characters"));
    const auto& message = root.at("choices").at(0).at("message").as_object();
    EXPECT_EQ(message.at("role").as_string(), "assistant");
    EXPECT_FALSE(message.contains("reasoning_details"));
    // reasoning_details is removed from delta objects too, whether it holds an array or a string.
    EXPECT_FALSE(root.at("choices").at(1).at("delta").as_object().contains("reasoning_details"));

    const std::string id(root.at("id").as_string());
    // A generated whole-response id is chatcmpl-minimax- (17 characters) followed by 8 upper-case
    // hex digits.
    ASSERT_EQ(id.size(), 17u + 8u);
    EXPECT_EQ(id.substr(0, 17), "chatcmpl-minimax-");
    for (char c : id.substr(17)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << id;

    auto keepsId = normalizeOpenAICompatibleResponse(200, R"({"id":"abc","choices":[1,{"message":{"role":""}}]})", miniMax);
    auto kept = parsedObject(keepsId.data);
    EXPECT_EQ(kept.at("id").as_string(), "abc");
    // A choice that is not an object leaves every choice as it was.
    EXPECT_EQ(kept.at("choices").at(1).at("message").at("role").as_string(), "");
    // An id that is not a string, such as 7, is kept as it is.
    EXPECT_EQ(parsedObject(normalizeOpenAICompatibleResponse(200, R"({"id":7})", miniMax).data).at("id").as_int64(), 7);
}

TEST(ProviderResponseNormalization, OtherProvidersAndNonObjectsPassUnchanged) {
    const std::string minimaxError = errorBody(1004, "invalid api key");
    // Even an error-shaped MiniMax body passes untouched when the provider is OpenAI.
    EXPECT_EQ(normalizeOpenAICompatibleResponse(200, minimaxError, UpstreamProvider::openAI),
              (NormalizedOpenAICompatibleResponse{200, minimaxError}));
    for (const char* body : {"not json", "[1,2]", "", "\"text\""}) {
        EXPECT_EQ(normalizeOpenAICompatibleResponse(502, body, miniMax), (NormalizedOpenAICompatibleResponse{502, body}));
    }
}

TEST(ProviderResponseNormalization, StreamKeepsTheFirstChunksId) {
    // The context carries the stream's id from line to line, so one context serves exactly one
    // stream.
    OpenAICompatibleStreamingNormalizationContext context;
    // The first non-empty id becomes the stable id; the second line's "other" and the third line's
    // missing id are both rewritten to "first".
    auto first = normalizeOpenAICompatibleStreamingLine(R"(data: {"id":"first","choices":[{"delta":{"role":""}}]})",
                                                        miniMax, context);
    auto second = normalizeOpenAICompatibleStreamingLine(R"(data: {"id":"other","choices":[]})", miniMax, context);
    auto third = normalizeOpenAICompatibleStreamingLine(R"(data: {"choices":[]})", miniMax, context);
    for (const auto& line : {first, second, third}) {
        ASSERT_EQ(line.rfind("data: ", 0), 0u);
        EXPECT_EQ(parsedObject(line.substr(6)).at("id").as_string(), "first");
    }
    EXPECT_EQ(parsedObject(first.substr(6)).at("choices").at(0).at("delta").at("role").as_string(), "assistant");
}

TEST(ProviderResponseNormalization, StreamWithoutIdsGetsOneGeneratedLowerCaseId) {
    OpenAICompatibleStreamingNormalizationContext context;
    // An empty id does not count as an id, so a 36-character suffix with no upper-case letters is
    // generated, and the later "late" is replaced by it.
    auto a = normalizeOpenAICompatibleStreamingLine(R"(data: {"id":"","choices":[]})", miniMax, context);
    auto b = normalizeOpenAICompatibleStreamingLine(R"(data: {"id":"late","choices":[]})", miniMax, context);
    const std::string id(parsedObject(a.substr(6)).at("id").as_string());
    EXPECT_EQ(id.size(), 17u + 36u);
    EXPECT_EQ(id.substr(0, 17), "chatcmpl-minimax-");
    EXPECT_EQ(id, std::string(parsedObject(b.substr(6)).at("id").as_string()));
    for (char c : id.substr(17)) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
}

TEST(ProviderResponseNormalization, StreamErrorsAndUntouchedLines) {
    OpenAICompatibleStreamingNormalizationContext context;
    auto error = normalizeOpenAICompatibleStreamingLine("data: " + errorBody(1002, "rate limit exceeded"), miniMax, context);
    EXPECT_EQ(parsedObject(error.substr(6)).at("error").at("type").as_string(), "rate_limit_error");
    // An error line leaves the stream without a stable id.
    EXPECT_FALSE(context.stableStreamID);

    // Done markers, comments, events, unparsable or non-object data and an empty object all pass
    // unchanged.
    for (const char* line : {"data: [DONE]", ": keep-alive", "event: ping", "data: not json", "data: [1]", "data:{}"}) {
        EXPECT_EQ(normalizeOpenAICompatibleStreamingLine(line, miniMax, context), line);
    }
    const std::string foreign = "data: " + errorBody(1004, "invalid api key");
    // OpenRouter lines are not rewritten, even when they carry a MiniMax error.
    EXPECT_EQ(normalizeOpenAICompatibleStreamingLine(foreign, UpstreamProvider::openRouter, context), foreign);
}

}  // namespace
}  // namespace corvane
