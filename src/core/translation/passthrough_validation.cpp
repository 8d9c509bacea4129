/*
 * Repairs MiniMax answers reached by Anthropic-shaped passthrough and reads usage figures from any
 * passthrough answer. Whole bodies first turn an embedded MiniMax error into an Anthropic error
 * body with its mapped status. Otherwise MiniMax-only members are deleted and id, role,
 * stop_reason and content block types are filled or corrected. Streaming does the same per "data:
 * " line, sharing an ObjectParseCache with the usage readers so each line is parsed once. Usage
 * accepts top-level or message-level figures under OpenAI or Anthropic names.
 */
#include "core/translation/passthrough_validation.hpp"

#include "core/format/json.hpp"
#include "core/format/parse_cache.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/translation/translation_values.hpp"

#include <algorithm>
#include <array>

namespace corvane::AnthropicTranslator {

namespace {

constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view doneLine = "data: [DONE]";
// Any string stop_reason outside these four is rewritten to "end_turn".
constexpr std::array<std::string_view, 4> anthropicStopReasons{"end_turn", "tool_use", "max_tokens", "stop_sequence"};

bool isAnthropicStopReason(const boost::json::string& reason) {
    for (const auto known : anthropicStopReasons)
        if (std::string_view(reason.data(), reason.size()) == known) return true;
    return false;
}

// "msg_minimax_" followed by the first 12 characters of a random UUID in lower case.
std::string madeUpMessageID() { return "msg_minimax_" + Uuid::random().lower().substr(0, 12); }

// True only for a present, empty string; an absent member or a non-string value does not count.
bool isEmptyString(const boost::json::value* value) { return value && value->is_string() && value->get_string().empty(); }

}  // namespace

NormalizedOpenAICompatibleResponse validateAnthropicPassthroughResponse(int statusCode, std::string_view responseData,
                                                                        UpstreamProvider provider) {
    // Other providers' bodies are returned as received, without parsing.
    if (!provider.isMiniMax()) return {statusCode, std::string(responseData)};
    BodyDocument answer{std::string(responseData)};
    // A value means an embedded error replaced the answer; otherwise the repaired document is
    // taken as the body, with the original status.
    if (auto replaced = validateAnthropicPassthroughResponse(answer, provider)) return std::move(*replaced);
    return {statusCode, std::move(answer).take()};
}

std::optional<NormalizedOpenAICompatibleResponse> validateAnthropicPassthroughResponse(BodyDocument& answer,
                                                                                       UpstreamProvider provider) {
    // Non-object bodies pass unchanged; nullopt tells the caller to keep the answer as it stands.
    if (!provider.isMiniMax() || !answer.isObject()) return std::nullopt;

    // The embedded error lives in "base_resp", which the clean-up below removes.
    const auto embedded = miniMaxEmbeddedError(answer.viewObject());
    // The error body is {"type":"error","error":{type, message}}. If writing it throws, the
    // original text is sent instead, still with the embedded status.
    if (embedded) {
        boost::json::object error{{"type", embedded->type}, {"message", embedded->message}};
        boost::json::object body{{"type", "error"}, {"error", std::move(error)}};
        try {
            return NormalizedOpenAICompatibleResponse{embedded->httpStatus, json::write(body)};
        } catch (const std::exception&) {
            return NormalizedOpenAICompatibleResponse{embedded->httpStatus, answer.text()};
        }
    }
    auto* object = &answer.object();
    for (const char* key : {"base_resp", "input_sensitive", "input_sensitive_type", "output_sensitive", "output_sensitive_type"})
        object->erase(key);
    const auto* id = object->if_contains("id");
    // A missing id or "" gets a made-up one; a non-string id such as 5 is kept.
    if (!id || isEmptyString(id)) (*object)["id"] = madeUpMessageID();
    if (isEmptyString(object->if_contains("role"))) (*object)["role"] = "assistant";
    // For example "stop_reason":"stop" becomes "end_turn"; null or non-string reasons stay as they
    // are.
    if (const auto* reason = object->if_contains("stop_reason"); reason && reason->is_string() && !isAnthropicStopReason(reason->get_string()))
        (*object)["stop_reason"] = "end_turn";
    // Block types change only when every content element is an object; a mixed array is left
    // whole. Within it, blocks without a string type are skipped and any other type becomes
    // "text".
    if (auto* content = object->if_contains("content") ? object->at("content").if_array() : nullptr) {
        const bool allObjects = std::all_of(content->begin(), content->end(), [](const auto& b) { return b.is_object(); });
        if (allObjects) {
            for (auto& block : *content) {
                auto& fields = block.get_object();
                const auto* type = fields.if_contains("type");
                if (!type || !type->is_string()) continue;
                const std::string_view name(type->get_string().data(), type->get_string().size());
                if (name != "text" && name != "tool_use" && name != "thinking") fields["type"] = "text";
            }
        }
    }
    answer.rewritten();
    return std::nullopt;
}

std::string validateAnthropicPassthroughStreamingLine(std::string_view line, UpstreamProvider provider,
                                                      ObjectParseCache* cache) {
    // Only lines beginning "data: " with the space are repaired; "data:" without the space, event
    // lines and the [DONE] line pass through.
    if (!provider.isMiniMax() || line.substr(0, dataPrefix.size()) != dataPrefix || line == doneLine)
        return std::string(line);
    const std::string_view payload = line.substr(dataPrefix.size());
    std::optional<boost::json::object> own;
    boost::json::object* object = nullptr;
    // With a cache, the parse comes from it, and the edits below change the cached object itself.
    if (cache) object = cache->mutableObject(payload);
    else if (parsedObject(payload, nullptr, own)) object = &*own;
    if (!object) return std::string(line);

    // Per event only three members are removed; the whole-body path removes five.
    for (const char* key : {"base_resp", "input_sensitive", "output_sensitive"}) object->erase(key);
    // Role and id repairs apply to the nested "message" object; the top level of an event is not
    // given an id.
    if (auto* message = object->if_contains("message") ? object->at("message").if_object() : nullptr) {
        if (isEmptyString(message->if_contains("role"))) (*message)["role"] = "assistant";
        const auto* id = message->if_contains("id");
        if (!id || isEmptyString(id)) (*message)["id"] = madeUpMessageID();
    }
    // The stop reason is repaired only inside "delta"; a top-level stop_reason in an event is left
    // alone.
    if (auto* delta = object->if_contains("delta") ? object->at("delta").if_object() : nullptr) {
        if (const auto* reason = delta->if_contains("stop_reason"); reason && reason->is_string() &&
                                                                   !isAnthropicStopReason(reason->get_string()))
            (*delta)["stop_reason"] = "end_turn";
    }
    std::string written;
    try {
        written = json::write(*object);
    } catch (const std::exception&) {
        // The cached object is already edited, so it is dropped rather than kept as the parse of
        // the unchanged line returned here.
        if (cache) cache->forget();
        return std::string(line);
    }
    // The usage readers that later receive the rewritten line find its parse already in the cache.
    if (cache) cache->standFor(written);
    return std::string(dataPrefix) + written;
}

std::optional<AnthropicUsageSnapshot> anthropicPassthroughUsage(const boost::json::object& root) {
    // Top-level usage is preferred; message.usage is the fallback when the top level has none.
    const auto* message = objectMember(root, "message");
    const boost::json::object* usage = objectMember(root, "usage");
    if (!usage && message) usage = objectMember(*message, "usage");

    AnthropicUsageSnapshot snapshot;
    // The model is looked up the same way, and a blank model counts as absent.
    snapshot.model = nonEmptyString(member(root, "model"));
    if (!snapshot.model && message) snapshot.model = nonEmptyString(member(*message, "model"));

    if (usage) {
        const auto figures = cacheFigures(*usage);
        snapshot.promptCacheHitTokens = figures.hits;
        snapshot.promptCacheMissTokens = figures.misses;
        snapshot.promptCacheWriteTokens = figures.writes;
        // Order of sources: prompt_tokens, then cache hits plus misses (hits 80 with misses 20
        // gives 100; hits 80 alone gives 80), then misses alone, then input_tokens.
        if (const auto prompt = intValue(member(*usage, "prompt_tokens"))) snapshot.promptTokens = prompt;
        else if (figures.hits) snapshot.promptTokens = *figures.hits + figures.misses.value_or(0);
        else if (figures.misses) snapshot.promptTokens = figures.misses;
        else snapshot.promptTokens = intValue(member(*usage, "input_tokens"));
        snapshot.completionTokens = intValue(member(*usage, "completion_tokens"));
        // completion_tokens wins; output_tokens is read only when it is absent or unreadable.
        if (!snapshot.completionTokens) snapshot.completionTokens = intValue(member(*usage, "output_tokens"));
    }
    // A snapshot with no model and no readable figure yields nullopt, so such a line records
    // nothing.
    if (snapshot == AnthropicUsageSnapshot{}) return std::nullopt;
    return snapshot;
}

std::optional<AnthropicUsageSnapshot> anthropicPassthroughUsage(std::string_view body) {
    const auto object = json::tryParseObject(body);
    if (!object) return std::nullopt;
    return anthropicPassthroughUsage(*object);
}

std::optional<AnthropicUsageSnapshot> anthropicPassthroughUsageFromStreamingLine(std::string_view line,
                                                                             ObjectParseCache* cache) {
    // Unlike the repair path, this trims the line and accepts "data:" with or without a following
    // space.
    const std::string_view trimmed = text::trimmedView(line);
    if (!trimmed.starts_with("data:")) return std::nullopt;
    const std::string_view payload = text::trimmedView(trimmed.substr(5));
    if (payload == "[DONE]") return std::nullopt;
    std::optional<boost::json::object> own;
    const auto* object = parsedObject(payload, cache, own);
    if (!object) return std::nullopt;
    return anthropicPassthroughUsage(*object);
}

// The message is escaped by the JSON writer; if writing throws, a fixed "Unknown error" body is
// returned.
std::string errorJSON(std::string_view message) {
    boost::json::object error;
    error["type"] = "api_error";
    error["message"] = boost::json::string_view(message.data(), message.size());
    boost::json::object body;
    body["type"] = "error";
    body["error"] = std::move(error);
    try {
        return json::write(body);
    } catch (const std::exception&) {
        return R"({"type":"error","error":{"type":"api_error","message":"Unknown error"}})";
    }
}

}  // namespace corvane::AnthropicTranslator
