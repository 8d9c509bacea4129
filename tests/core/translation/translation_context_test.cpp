/*
 * Tests how a Google-provider TranslationContext normalises model ids, and how Google thought
 * signatures on tool calls travel through a shared GoogleThoughtSignatureStore. Buffered and
 * streamed responses capture each signature under its tool-call id. The next request translation
 * injects it into the matching assistant tool call until it expires. The fixture's store reads the
 * fixture's mutable clock, so tests move `now` forward to cross the expiry window. Gemini 3 models
 * with no stored signature get a fixed fallback signature instead, and other providers get none.
 * The file also checks schema sanitizing for Google-bound tools and the low-level signature reader
 * and writer.
 */
#include "core/translation/translation_context.hpp"

#include "core/format/json.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "core/translation/request_translation.hpp"
#include "core/translation/response_translation.hpp"
#include "core/translation/stream_translation.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane::AnthropicTranslator {
namespace {

using namespace std::chrono_literals;

// Parses JSON text and returns its object; as_object throws if the text is not a JSON object.
boost::json::object object(std::string_view text) { return json::parse(text).as_object(); }

// An Anthropic conversation in which the assistant's tool_use call_1 is answered by a tool_result.
// After translation the assistant turn sits at messages index 1, where firstToolCall looks for
// call_1.
const char* continuationRequest = R"({"model":"claude","messages":[
    {"role":"user","content":"list files"},
    {"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"ls","input":{}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"a.txt"}]}]})";

// Every at() throws when the path is absent, so a translation that drops the tool call fails the
// test instead of reading garbage.
const boost::json::object& firstToolCall(const RequestTranslationResult& result) {
    return result.payload.at("messages").at(1).at("tool_calls").at(0).as_object();
}

class GeminiRepairTest : public ::testing::Test {
protected:
    testing::TempHome home;
    // Starts far past the clock's zero point, and tests only ever move it forward.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
    // The lambda captures this, so every store lookup reads the fixture's current `now`. The
    // signature test below shows that the 300 acts as a lifetime in seconds.
    std::shared_ptr<GoogleThoughtSignatureStore> store =
        std::make_shared<GoogleThoughtSignatureStore>(300, 1000, [this] { return now; });
    // Builds a Google-provider context that shares the fixture's store.
    TranslationContext context(std::string model) { return {UpstreamProvider::google, std::move(model), store}; }
};

// Whitespace is trimmed and case is lowered. Then a leading "models/" is removed, followed by a
// leading "google/". That order is why "google/models/x" keeps its "models/".
TEST_F(GeminiRepairTest, ModelIdNormalisation) {
    EXPECT_EQ(context(" models/google/Gemini-3-Pro \n").normalizedGoogleModelID(), "gemini-3-pro");
    EXPECT_EQ(context("google/models/x").normalizedGoogleModelID(), "models/x");
    EXPECT_TRUE(context("models/Gemini-3-Pro").isGoogleGemini3());
    EXPECT_TRUE(context("gemini-2.5-flash").isGoogleGemini25());
    EXPECT_FALSE(context("gemini-2.5-flash").isGoogleGemini3());
    // Gemini family checks answer false for any provider other than Google, even when the model
    // name matches.
    EXPECT_FALSE((TranslationContext{UpstreamProvider::openRouter, "gemini-3-pro", nullptr}).isGoogleGemini3());
}

// A signature captured from a buffered response is trimmed, as "  sig-A \n" becomes "sig-A". It is
// still injected exactly 300 s later but is gone at 301 s.
TEST_F(GeminiRepairTest, SignatureFromBufferedAnswerIsInjectedIntoNextRequestAndExpires) {
    const auto answer = object(R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","content":null,
        "tool_calls":[{"id":"call_1","type":"function","function":{"name":"ls","arguments":"{}"},
                       "extra_content":{"google":{"thought_signature":"  sig-A \n"}}}]}}]})");
    const auto response = responseFromOpenAI(answer, "claude", context("gemini-2.5-pro"));
    EXPECT_EQ(response.capturedGoogleSignatures, 1);

    // Exactly at the lifetime boundary the entry still counts as live.
    now += 300s;
    // The request side holds no signature itself; it finds call_1's signature only through the
    // shared store.
    auto next = requestToOpenAI(object(continuationRequest), context("gemini-2.5-pro"));
    EXPECT_EQ(next.injectedGoogleSignatures, 1);
    EXPECT_FALSE(next.usedGoogleBypassFallback);
    EXPECT_EQ(firstToolCall(next).at("extra_content"), json::parse(R"({"google":{"thought_signature":"sig-A"}})"));

    now += 1s;
    next = requestToOpenAI(object(continuationRequest), context("gemini-2.5-pro"));
    EXPECT_EQ(next.injectedGoogleSignatures, 0);
    EXPECT_FALSE(firstToolCall(next).contains("extra_content"));
}

// In a stream, the id arrives on the first fragment and the signature on a later fragment that
// carries only the index. The state maps index 0 back to call_1.
TEST_F(GeminiRepairTest, SignatureFromStreamIsInjectedIntoNextRequest) {
    StreamingState state("req", "msg_x");
    const auto ctx = context("gemini-3-pro");
    processStreamingChunk(object(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"ls","arguments":""}}]}}]})"),
                          state, "claude", ctx);
    // The signature arrives on a later fragment that carries no id: it belongs to index 0.
    processStreamingChunk(object(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"},
        "extra_content":{"google":{"thought_signature":"sig-S"}}}]}}]})"), state, "claude", ctx);
    // A second signature for an id that is already captured in the same response is ignored.
    processStreamingChunk(object(R"({"choices":[{"delta":{"tool_calls":[{"index":0,
        "extra_content":{"google":{"thought_signature":"sig-later"}}}]}}]})"), state, "claude", ctx);
    EXPECT_EQ(store->lookup("call_1"), "sig-S");  // captured once per response

    const auto next = requestToOpenAI(object(continuationRequest), ctx);
    EXPECT_EQ(next.injectedGoogleSignatures, 1);
    EXPECT_EQ(firstToolCall(next).at("extra_content").at("google").at("thought_signature"), "sig-S");
}

// A signature on the delta itself, rather than on a tool call, is ambiguous when the delta carries
// two tool calls, so nothing is stored. With a single tool call it is stored under that call's id.
TEST_F(GeminiRepairTest, DeltaLevelSignatureAppliesToSingleEntryOnly) {
    StreamingState state("req", "msg_x");
    const auto ctx = context("gemini-3-pro");
    processStreamingChunk(object(R"({"choices":[{"delta":{"extra_content":{"google":{"thought_signature":"sig-D"}},
        "tool_calls":[{"index":0,"id":"one","function":{"name":"a"}},{"index":1,"id":"two","function":{"name":"b"}}]}}]})"),
                          state, "claude", ctx);
    EXPECT_EQ(store->size(), 0u);
    processStreamingChunk(object(R"({"choices":[{"delta":{"extra_content":{"google":{"thought_signature":"sig-D"}},
        "tool_calls":[{"index":2,"id":"three","function":{"name":"c"}}]}}]})"), state, "claude", ctx);
    EXPECT_EQ(store->lookup("three"), "sig-D");
}

// With no id yet seen for index 0, there is no key to store the signature under, so it is dropped
// and no id is recorded as captured.
TEST_F(GeminiRepairTest, SignatureBeforeAnyIdIsDropped) {
    StreamingState state("req", "msg_x");
    processStreamingChunk(object(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"},
        "extra_content":{"google":{"thought_signature":"sig"}}}]}}]})"), state, "claude", context("gemini-3-pro"));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(state.capturedGoogleToolCallIDs.empty());
}

// With no stored signature for call_1, a Gemini 3 model receives a fixed fallback signature and
// the result reports that the fallback was used. Gemini 2.5 receives nothing.
TEST_F(GeminiRepairTest, UnknownIdGetsBypassOnGemini3Only) {
    auto result = requestToOpenAI(object(continuationRequest), context("models/Gemini-3-Pro"));
    EXPECT_TRUE(result.usedGoogleBypassFallback);
    EXPECT_EQ(result.injectedGoogleSignatures, 0);
    EXPECT_EQ(firstToolCall(result).at("extra_content"),
              json::parse(R"({"google":{"thought_signature":"gxkv_afvluiq_kwuxoufjg_djnuyhqed"}})"));

    result = requestToOpenAI(object(continuationRequest), context("gemini-2.5-flash"));
    EXPECT_FALSE(result.usedGoogleBypassFallback);
    EXPECT_FALSE(firstToolCall(result).contains("extra_content"));
}

// Even with a stored signature and a Google model name, a request through OpenRouter gets no
// injection and no fallback.
TEST_F(GeminiRepairTest, OtherProvidersGetNoInjection) {
    // The arguments are the signature first, then the tool-call id.
    store->store("sig", "call_1");
    const auto result = requestToOpenAI(object(continuationRequest), {UpstreamProvider::openRouter, "google/gemini-3-pro", store});
    EXPECT_EQ(result.injectedGoogleSignatures, 0);
    EXPECT_FALSE(result.usedGoogleBypassFallback);
    EXPECT_FALSE(firstToolCall(result).contains("extra_content"));
}

// With a null store, signatures are still counted. A whitespace-only signature trims to nothing
// and is not counted.
TEST_F(GeminiRepairTest, CountsWithoutStore) {
    const auto answer = object(R"({"choices":[{"message":{"tool_calls":[
        {"id":"c","extra_content":{"google":{"thought_signature":"s"}}},
        {"id":"d","extra_content":{"google":{"thought_signature":"   "}},"function":{"name":"x"}}]}}]})");
    const auto response = responseFromOpenAI(answer, "m", TranslationContext{UpstreamProvider::google, "", nullptr});
    EXPECT_EQ(response.capturedGoogleSignatures, 1);
    // The entry without "function" yields no block; the other one does.
    EXPECT_EQ(response.payload.at("content").as_array().size(), 1u);
}

// Only string signatures are read, and they come back trimmed. Any other shape of extra_content or
// google yields nullopt.
TEST(GoogleSignatureReader, ReadsOnlyTrimmedStrings) {
    EXPECT_EQ(googleThoughtSignature(object(R"({"extra_content":{"google":{"thought_signature":" s "}}})")), "s");
    EXPECT_EQ(googleThoughtSignature(object(R"({"extra_content":{"google":{"thought_signature":7}}})")), std::nullopt);
    EXPECT_EQ(googleThoughtSignature(object(R"({"extra_content":{"google":"x"}})")), std::nullopt);
    EXPECT_EQ(googleThoughtSignature(object(R"({"extra_content":[]})")), std::nullopt);
    boost::json::object call{{"extra_content", 1}};
    // Injection replaces an extra_content that is not an object with a fresh google object holding
    // the signature.
    injectGoogleThoughtSignature(call, "sig");
    EXPECT_EQ(call.at("extra_content"), json::parse(R"({"google":{"thought_signature":"sig"}})"));
}

// The enum sits beside an object type at the root, beside an array-or-null type list in "list",
// and beside an upper-case "OBJECT" inside anyOf. The string enum in "mode" must survive.
const char* enumSchema = R"({"type":"object","enum":[1],"properties":{
    "mode":{"type":"string","enum":["a","b"]},
    "list":{"type":["array","null"],"enum":[[]]},
    "nested":{"anyOf":[{"type":"OBJECT","enum":[{}]}]}}})";
// The expected result has only the three enums beside object or array types removed; everything
// else is unchanged.
const char* sanitizedSchema = R"({"type":"object","properties":{
    "mode":{"type":"string","enum":["a","b"]},
    "list":{"type":["array","null"]},
    "nested":{"anyOf":[{"type":"OBJECT"}]}}})";

TEST(GoogleSchema, EnumBesideObjectOrArrayTypeIsRemovedAtEveryDepth) {
    EXPECT_EQ(sanitizeGoogleSchema(json::parse(enumSchema)), json::parse(sanitizedSchema));
    // A non-object value passes through unchanged.
    EXPECT_EQ(sanitizeGoogleSchema(boost::json::value(3)), boost::json::value(3));
}

// Sanitizing applies for the Google provider, and for OpenRouter when a path segment of the model
// is "google" in any case. OpenAI with a google-looking model is left alone.
TEST(GoogleSchema, AppliesForGoogleAndGoogleModelsThroughOpenRouter) {
    const auto request = object(std::string(R"({"tools":[{"name":"t","input_schema":)") + enumSchema + "}]}");
    const auto parameters = [&](TranslationContext context) {
        return requestToOpenAI(request, context).payload.at("tools").at(0).at("function").at("parameters");
    };
    EXPECT_EQ(parameters({UpstreamProvider::google, "gemini-2.5-pro", nullptr}), json::parse(sanitizedSchema));
    EXPECT_EQ(parameters({UpstreamProvider::openRouter, "Google/gemini-3-pro", nullptr}), json::parse(sanitizedSchema));
    EXPECT_EQ(parameters({UpstreamProvider::openRouter, "x/google/y", nullptr}), json::parse(sanitizedSchema));
    EXPECT_EQ(parameters({UpstreamProvider::openRouter, "openai/gpt-5", nullptr}), json::parse(enumSchema));
    EXPECT_EQ(parameters({UpstreamProvider::openAI, "google/gemini", nullptr}), json::parse(enumSchema));
}

TEST(GoogleSchema, TypeStrings) {
    // Type names are lowercased into a set.
    const auto a = json::parse(R"(["Object","NULL"])");
    EXPECT_EQ(schemaTypeStrings(&a), (std::set<std::string>{"object", "null"}));
    const auto b = json::parse(R"(["object",1])");
    // A single non-string entry makes the whole result empty, not a partial set.
    EXPECT_TRUE(schemaTypeStrings(&b).empty());
    EXPECT_TRUE(schemaTypeStrings(nullptr).empty());
}

}  // namespace
}  // namespace corvane::AnthropicTranslator
