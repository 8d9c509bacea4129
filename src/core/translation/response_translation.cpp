/*
 * Turns a buffered chat-completions response into an Anthropic Messages response. translate reads
 * only the first choice: it makes a text block from the message content and a tool_use block for
 * each tool call, then picks the stop reason and copies the token usage. The two
 * responseFromOpenAI overloads differ only in whether a Google thought signature store receives
 * the captured signatures.
 */
#include "core/translation/response_translation.hpp"

#include "core/format/json.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "core/translation/translation_values.hpp"

namespace corvane::AnthropicTranslator {

namespace {

// Arguments that are missing, not a string, unparsable or a scalar become an empty object, so
// input is always an object or an array.
boost::json::value parsedArguments(const boost::json::object& function) {
    const auto* arguments = stringMember(function, "arguments");
    if (!arguments) return boost::json::object();
    auto parsed = json::tryParse(std::string_view(arguments->data(), arguments->size()));
    if (!parsed || !(parsed->is_object() || parsed->is_array())) return boost::json::object();
    return std::move(*parsed);
}

ResponseTranslationResult translate(const boost::json::object& response, const std::string& model,
                                    GoogleThoughtSignatureStore* store) {
    ResponseTranslationResult result;
    boost::json::array content;
    bool producedToolUse = false;
    const boost::json::string* finishReason = nullptr;

    const auto* choices = objectArrayMember(response, "choices");
    // Only the first choice is read. With no choices, the answer holds one empty text block and
    // stop reason end_turn.
    if (choices && !choices->empty()) {
        const auto& choice = choices->front().get_object();
        finishReason = stringMember(choice, "finish_reason");
        if (const auto* message = objectMember(choice, "message")) {
            if (const auto* text = stringMember(*message, "content"); text && !text->empty())
                content.push_back(boost::json::object{{"type", "text"}, {"text", *text}});
            if (const auto* toolCalls = objectArrayMember(*message, "tool_calls")) {
                for (const auto& element : *toolCalls) {
                    const auto& entry = element.get_object();
                    const auto* idMember = stringMember(entry, "id");
                    const std::string id = idMember ? std::string(idMember->data(), idMember->size()) : freshToolCallID();
                    // Signatures are counted even without a store. They are captured before the
                    // function check, so a call skipped for lacking a function object still has
                    // its signature stored under its id.
                    if (const auto signature = googleThoughtSignature(entry)) {
                        if (store) store->store(*signature, id);
                        ++result.capturedGoogleSignatures;
                    }
                    const auto* function = objectMember(entry, "function");
                    if (!function) continue;
                    const auto* name = stringMember(*function, "name");
                    boost::json::object block;
                    block["type"] = "tool_use";
                    block["id"] = id;
                    block["name"] = name ? *name : boost::json::string();
                    block["input"] = parsedArguments(*function);
                    content.push_back(std::move(block));
                    producedToolUse = true;
                }
            }
        }
    }
    // Content is never empty: an answer with no text and no tool_use block gets one empty text
    // block.
    if (content.empty()) content.push_back(boost::json::object{{"type", "text"}, {"text", ""}});

    // Any produced tool_use block wins over finish_reason; otherwise only "length" maps to
    // max_tokens, and every other or missing reason maps to end_turn.
    std::string stopReason = "end_turn";
    if (producedToolUse) stopReason = "tool_use";
    else if (finishReason && *finishReason == "length") stopReason = "max_tokens";

    boost::json::object usage{{"input_tokens", 0}, {"output_tokens", 0}};
    if (const auto* upstreamUsage = objectMember(response, "usage")) {
        // Counts are copied as the upstream gives them, whatever their JSON type; missing ones
        // stay 0.
        if (const auto* prompt = member(*upstreamUsage, "prompt_tokens")) usage["input_tokens"] = *prompt;
        if (const auto* completion = member(*upstreamUsage, "completion_tokens")) usage["output_tokens"] = *completion;
    }

    auto& payload = result.payload;
    // The id is always fresh, and the model is the caller's rather than the upstream's.
    payload["id"] = freshMessageID();
    payload["type"] = "message";
    payload["role"] = "assistant";
    payload["content"] = std::move(content);
    payload["model"] = model;
    payload["stop_reason"] = stopReason;
    payload["stop_sequence"] = nullptr;
    payload["usage"] = std::move(usage);
    return result;
}

}  // namespace

ResponseTranslationResult responseFromOpenAI(const boost::json::object& response, const std::string& model,
                                             const TranslationContext& context) {
    return translate(response, model, context.googleThoughtSignatureStore.get());
}

boost::json::object responseFromOpenAI(const boost::json::object& response, const std::string& model) {
    // Signatures are still counted here, but the count is dropped with the result.
    return translate(response, model, nullptr).payload;
}

}  // namespace corvane::AnthropicTranslator
