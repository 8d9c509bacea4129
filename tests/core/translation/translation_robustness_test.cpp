// Hostile input through every translator: the result is a value, never a crash.
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "core/translation/passthrough_validation.hpp"
#include "core/translation/request_translation.hpp"
#include "core/translation/response_translation.hpp"
#include "core/translation/stream_translation.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <random>

namespace corvane::AnthropicTranslator {
namespace {

// Wraps leaf in depth copies of open and close; for example nested("[", "1", "]", 2) gives
// "[[1]]".
std::string nested(std::string_view open, std::string_view leaf, std::string_view close, std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += leaf;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

class TranslationRobustnessTest : public ::testing::Test {
protected:
    // Uses the fixture's store, so signatures captured in one call can be injected by later calls
    // within the same test.
    TranslationContext googleContext() { return {UpstreamProvider::google, "gemini-3-pro", store}; }

    // Runs one parsed object through everything and checks that every output is well formed.
    void runEverything(const boost::json::object& input) {
        // Whatever the input, the translated request must serialise to valid UTF-8.
        const auto request = requestToOpenAI(input, googleContext());
        EXPECT_TRUE(text::isValidUtf8(json::write(request.payload)));
        // OpenRouter with a null store must still yield a payload that has messages.
        const auto viaRouter = requestToOpenAI(input, {UpstreamProvider::openRouter, "google/gemini", nullptr});
        EXPECT_TRUE(viaRouter.payload.contains("messages"));
        // The same input is also read as a buffered response, which must carry at least one
        // content block even when the input has no choices.
        const auto response = responseFromOpenAI(input, "m", googleContext());
        EXPECT_TRUE(text::isValidUtf8(json::write(response.payload)));
        EXPECT_FALSE(response.payload.at("content").as_array().empty());
        StreamingState state("r", "msg_x");
        // Feeding the chunk twice into one state exercises the continuation paths, not only the
        // opening ones.
        for (int i = 0; i < 2; ++i)
            for (const auto& frame : processStreamingChunk(input, state, "m", googleContext())) checkFrame(frame);
        for (const auto& frame : streamingFinishEvents(state)) checkFrame(frame);
        (void)anthropicPassthroughUsage(input);
    }

    // A frame must start with "event: " and contain "\ndata: " followed by a JSON object. The
    // offset 7 is the length of "\ndata: ". The ASSERTs return from this helper early on failure.
    static void checkFrame(const std::string& frame) {
        ASSERT_EQ(frame.rfind("event: ", 0), 0u);
        const auto data = frame.find("\ndata: ");
        ASSERT_NE(data, std::string::npos);
        EXPECT_TRUE(json::tryParseObject(std::string_view(frame).substr(data + 7)).has_value()) << frame;
    }

    testing::TempHome home;
    // No clock is passed here, so the store uses its own default clock.
    std::shared_ptr<GoogleThoughtSignatureStore> store = std::make_shared<GoogleThoughtSignatureStore>(300, 1000);
};

// Non-object or malformed bodies, including the empty string, are refused by the parser. The text
// overload of the usage reader returns nullopt for each of them.
TEST_F(TranslationRobustnessTest, NonObjectBodiesAreRefusedByTheParserNotTheTranslator) {
    for (const char* body : {"[]", "\"text\"", "42", "null", "not json", "{\"a\":", ""}) {
        EXPECT_FALSE(json::tryParseObject(body).has_value()) << body;
        EXPECT_EQ(anthropicPassthroughUsage(std::string_view(body)), std::nullopt);
    }
}

TEST_F(TranslationRobustnessTest, DeepNestingAtTheParserLimit) {
    // Depth 512 in tool input, tool schema, tool result content and stream deltas.
    const std::size_t depth = json::maxParseDepth - 8;
    const std::string deepObject = nested(R"({"type":"object","enum":[1],"items":)", "{}", "}", depth / 2);
    const std::string deepArray = nested("[", "1", "]", depth);
    const std::string request = R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":)" +
                                deepObject + R"(}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)" +
                                deepArray + R"(}]}],"tools":[{"name":"n","input_schema":)" + deepObject + "}]}";
    const auto parsed = json::tryParseObject(request);
    ASSERT_TRUE(parsed.has_value());
    const auto result = requestToOpenAI(*parsed, googleContext());
    const auto& parameters = result.payload.at("tools").at(0).at("function").at("parameters").as_object();
    // The root enum beside an object type is stripped even at this depth.
    EXPECT_FALSE(parameters.contains("enum"));
    // The tool_use input is serialised into an arguments string, which must parse back as JSON.
    const auto& arguments = result.payload.at("messages").at(0).at("tool_calls").at(0).at("function").at("arguments").as_string();
    EXPECT_TRUE(json::tryParse(std::string_view(arguments.data(), arguments.size())).has_value());
    runEverything(*parsed);

    // One level past the limit is refused by the parser, as it must be before translation.
    EXPECT_FALSE(json::tryParse(nested("[", "1", "]", json::maxParseDepth + 1)).has_value());
}

// The schema is built directly rather than parsed, so it can exceed the parser limit and show that
// sanitizing has no recursion bound of its own.
TEST_F(TranslationRobustnessTest, SchemaSanitizingDoesNotRecurseWithoutBound) {
    // Built in code, deeper than any parsed document can be.
    boost::json::value schema = boost::json::object{{"type", "object"}, {"enum", boost::json::array{1}}};
    // Each round wraps the previous schema as the items of a new array schema, giving 5000 levels
    // above the inner enum.
    for (int i = 0; i < 5000; ++i) schema = boost::json::object{{"type", "array"}, {"items", std::move(schema)}};
    const auto sanitized = sanitizeGoogleSchema(schema);
    EXPECT_TRUE(sanitized.is_object());
    // Release without recursing through the destructor either.
    auto release = [](boost::json::value v) {
        while (auto* o = v.if_object()) {
            auto it = o->find("items");
            if (it == o->end()) break;
            boost::json::value next = std::move(it->value());
            v = std::move(next);
        }
    };
    release(std::move(schema));
    release(sanitized);
}

TEST_F(TranslationRobustnessTest, InvalidUtf8InValuesBuiltInCodeStaysValidInOutput) {
    // Both byte sequences are invalid UTF-8: 0xC3 is followed by a non-continuation byte, and 0xFF
    // never occurs in UTF-8.
    const std::string broken = "ok \xC3\x28 \xFF end";
    boost::json::object request{{"system", broken},
                                {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", broken}}}}};
    EXPECT_TRUE(text::isValidUtf8(json::write(requestToOpenAI(request, googleContext()).payload)));
    StreamingState state("r", "m");
    boost::json::object chunk{{"choices", boost::json::array{boost::json::object{{"delta", boost::json::object{{"content", broken}}}}}}};
    // The broken text is also passed as the model name, so it reaches the frame headers as well as
    // the content.
    for (const auto& frame : processStreamingChunk(chunk, state, broken)) {
        EXPECT_TRUE(text::isValidUtf8(frame));
        checkFrame(frame);
    }
    EXPECT_TRUE(text::isValidUtf8(errorJSON(broken)));
    // A stream line with broken bytes does not parse and passes unchanged.
    const std::string line = "data: {\"type\":\"" + broken + "\"}";
    // The line fails to parse and so is returned byte for byte.
    EXPECT_EQ(validateAnthropicPassthroughStreamingLine(line, UpstreamProvider::miniMax), line);
}

TEST_F(TranslationRobustnessTest, HugeContentIsCarriedWhole) {
    // 4 << 20 is 4194304 bytes of content, which must arrive in the payload without truncation.
    const std::string big(4 << 20, 'x');
    boost::json::object request{{"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", big}}}}};
    // This single-argument overload returns the payload object directly.
    const auto payload = requestToOpenAI(request);
    EXPECT_EQ(payload.at("messages").at(0).at("content").as_string().size(), big.size());
}

TEST_F(TranslationRobustnessTest, MutatedDocumentsNeverBreakTheTranslators) {
    // The seeds are an Anthropic request, a buffered response with a tool call and signature, a
    // stream chunk with string usage figures, and an Anthropic stream event.
    const std::vector<std::string> seeds = {
        R"({"model":"m","system":[{"type":"text","text":"S"}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image","source":{"type":"base64","data":"AA"}}]},{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"a","name":"n","input":{"k":[1,2]}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"r"}]}]}],"tools":[{"name":"n","input_schema":{"type":"object","enum":[1]}}],"output_config":{"format":{"type":"json_schema","schema":{"title":"T"}}},"stop_sequences":["x"],"max_tokens":5})",
        R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"x","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":1}"},"extra_content":{"google":{"thought_signature":"s"}}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
        R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":"3","prompt_tokens_details":{"cached_tokens":1}}})",
        R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":1,"cache_read_input_tokens":2}}})",
    };
    // A fixed seed makes every run apply the same mutations, so failures reproduce.
    std::mt19937 random(20261216);
    // The alphabet mixes JSON punctuation, digits, letters of the JSON literals, and bytes that
    // are invalid as UTF-8.
    const std::string alphabet = "{}[]\":,0123456789-+.eE tfnul\\abc\x80\xC3\xFF";
    int parsedCount = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seeds[round % seeds.size()];
        // Each round applies 1 to 6 edits: replace one byte, erase 1 to 8 bytes, or insert one
        // byte.
        const int edits = 1 + static_cast<int>(random() % 6);
        // Edits stop if the text becomes empty, since picking a position would then divide by
        // zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = alphabet[random() % alphabet.size()]; break;
            case 1: text.erase(at, 1 + random() % 8); break;
            default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            }
        }
        (void)anthropicPassthroughUsageFromStreamingLine("data: " + text);
        (void)validateAnthropicPassthroughStreamingLine("data: " + text, UpstreamProvider::miniMax);
        // For any non-empty text, the passthrough response validator must return non-empty data.
        EXPECT_FALSE(validateAnthropicPassthroughResponse(200, text, UpstreamProvider::miniMax).data.empty() && !text.empty());
        if (const auto object = json::tryParseObject(text)) {
            ++parsedCount;
            runEverything(*object);
        }
    }
    EXPECT_GT(parsedCount, 100);  // the mutations must reach the translators, not only the parser
}

}  // namespace
}  // namespace corvane::AnthropicTranslator
