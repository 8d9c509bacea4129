/*
 * Makes MiniMax answers on the OpenAI-compatible route conform. A nonzero base_resp status becomes
 * an error body whose HTTP status is guessed from the message. Otherwise MiniMax-only members,
 * unlisted usage members and reasoning_details are removed, and an id is supplied. Whole bodies
 * get a short random id when theirs is missing. Streamed chunks all get one id per stream, kept in
 * the context object that the caller passes with every line of that stream. Other providers'
 * answers pass through unchanged.
 */
#include "core/translation/provider_response_normalization.hpp"

#include "core/format/json.hpp"
#include "core/format/parse_cache.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/translation/translation_values.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane::AnthropicTranslator {

namespace {

constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view doneLine = "data: [DONE]";
// Used both for whole-body ids and for stream ids made when the first chunk has none.
constexpr std::string_view bufferedIDPrefix = "chatcmpl-minimax-";

constexpr std::array<std::string_view, 5> removedTopLevelMembers{
    "base_resp", "input_sensitive", "input_sensitive_type", "output_sensitive", "output_sensitive_type"};
// Any usage member not named here is deleted.
constexpr std::array<std::string_view, 8> keptUsageMembers{
    "prompt_tokens",           "completion_tokens",        "total_tokens",
    "prompt_tokens_details",   "prompt_cache_hit_tokens",  "prompt_cache_miss_tokens",
    "cache_creation_input_tokens", "cache_read_input_tokens"};

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return haystack.find(needle) != std::string_view::npos; });
}

// A missing role stays missing; only an empty string role becomes "assistant".
void repairChoicePart(boost::json::object& part) {
    part.erase("reasoning_details");
    auto role = part.find("role");
    if (role != part.end() && role->value().is_string() && role->value().get_string().empty())
        role->value() = "assistant";
}

// Only json::WriteError is caught; nullopt tells callers to fall back to the text they already
// had.
std::optional<std::string> writeCompact(const boost::json::value& value) {
    try {
        return json::write(value);
    } catch (const json::WriteError&) {
        return std::nullopt;
    }
}

}  // namespace

// The first call decides. If the first chunk has id "abc", every chunk gets "abc". If it has none,
// every chunk gets "chatcmpl-minimax-" plus a lowercase UUID, and later provider ids are ignored.
const std::string& OpenAICompatibleStreamingNormalizationContext::canonicalStreamID(
    const std::optional<std::string>& providerID) {
    if (!stableStreamID) {
        stableStreamID = providerID ? *providerID : std::string(bufferedIDPrefix) + Uuid::random().lower();
    }
    return *stableStreamID;
}

// The checks run in order, so "too many tokens" gives 401, because "token" is tested before "too
// many". Unmatched messages give 429 only when the provider code is 429, and 400 otherwise.
int miniMaxHTTPStatus(std::int64_t providerStatusCode, std::string_view message) {
    const std::string lower = text::lowercasedAscii(message);
    if (containsAny(lower, {"auth", "token", "api key", "apikey", "unauthor", "forbidden"})) return 401;
    if (containsAny(lower, {"rate", "quota", "balance", "too many"})) return 429;
    if (containsAny(lower, {"not found"})) return 404;
    return providerStatusCode == 429 ? 429 : 400;
}

// status_code is read leniently, so the string "1004" counts. Zero, a missing value, a negative
// value or an unreadable value means no error.
std::optional<MiniMaxEmbeddedError> miniMaxEmbeddedError(const boost::json::object& root) {
    const auto* baseResponse = json::objectMember(root, "base_resp");
    if (!baseResponse) return std::nullopt;
    auto statusCode = baseResponse->find("status_code");
    auto code = intValue(statusCode == baseResponse->end() ? nullptr : &statusCode->value());
    if (!code || *code == 0) return std::nullopt;

    MiniMaxEmbeddedError error;
    auto statusMessage = baseResponse->find("status_msg");
    auto message = nonEmptyString(statusMessage == baseResponse->end() ? nullptr : &statusMessage->value());
    // The fallback text matches none of the keywords, so it maps to 429 for code 429 and to 400
    // otherwise.
    error.message = message ? *message : "MiniMax request failed";
    error.httpStatus = miniMaxHTTPStatus(*code, error.message);
    // 404 also maps to invalid_request_error; only 401 and 429 have their own types.
    error.type = error.httpStatus == 401   ? "authentication_error"
                 : error.httpStatus == 429 ? "rate_limit_error"
                                           : "invalid_request_error";
    error.code = std::to_string(*code);
    return error;
}

// OpenAI-shaped {"error":{message,type,code}} with no top-level "type"; nullopt if writing fails.
std::optional<std::string> embeddedErrorBody(const MiniMaxEmbeddedError& error) {
    boost::json::object inner;
    inner["message"] = error.message;
    inner["type"] = error.type;
    inner["code"] = error.code;
    boost::json::object body;
    body["error"] = std::move(inner);
    return writeCompact(body);
}

void sanitizeMiniMaxResponseRoot(boost::json::object& root) {
    for (auto member : removedTopLevelMembers) root.erase(member);

    if (auto usage = root.find("usage"); usage != root.end() && usage->value().is_object()) {
        auto& object = usage->value().get_object();
        // erase returns the following iterator, so the loop advances only when a member is kept.
        for (auto it = object.begin(); it != object.end();) {
            const bool keep = std::find(keptUsageMembers.begin(), keptUsageMembers.end(), std::string_view(it->key())) !=
                              keptUsageMembers.end();
            it = keep ? std::next(it) : object.erase(it);
        }
    }

    if (auto choices = root.find("choices"); choices != root.end() && choices->value().is_array()) {
        auto& array = choices->value().get_array();
        const bool allObjects =
            std::all_of(array.begin(), array.end(), [](const boost::json::value& choice) { return choice.is_object(); });
        // A choices array with any non-object element is left untouched.
        if (!allObjects) return;
        for (auto& choice : array) {
            // Non-streamed answers carry "message" and chunks carry "delta"; both are repaired
            // when they are objects.
            for (std::string_view partName : {"message", "delta"}) {
                auto part = choice.get_object().find(partName);
                if (part != choice.get_object().end() && part->value().is_object())
                    repairChoicePart(part->value().get_object());
            }
        }
    }
}

NormalizedOpenAICompatibleResponse normalizeOpenAICompatibleResponse(int statusCode, std::string_view responseData,
                                                                     UpstreamProvider provider) {
    if (!provider.isMiniMax()) return {statusCode, std::string(responseData)};
    BodyDocument answer{std::string(responseData)};
    if (auto replaced = normalizeOpenAICompatibleResponse(answer, provider)) return std::move(*replaced);
    return {statusCode, std::move(answer).take()};
}

std::optional<NormalizedOpenAICompatibleResponse> normalizeOpenAICompatibleResponse(BodyDocument& answer,
                                                                                    UpstreamProvider provider) {
    if (!provider.isMiniMax() || !answer.isObject()) return std::nullopt;
    // The error check must run before sanitizing, which deletes base_resp.
    if (auto error = miniMaxEmbeddedError(answer.viewObject())) {
        auto body = embeddedErrorBody(*error);
        // If the error body cannot be written, the original text is sent with the mapped status.
        return NormalizedOpenAICompatibleResponse{error->httpStatus, body ? *body : answer.text()};
    }
    auto& root = answer.object();
    sanitizeMiniMaxResponseRoot(root);
    auto id = root.find("id");
    // A non-string id is kept. A missing or empty id becomes "chatcmpl-minimax-" plus the first 8
    // characters of an uppercase UUID.
    const bool missingID = id == root.end() || (id->value().is_string() && id->value().get_string().empty());
    if (missingID) root["id"] = std::string(bufferedIDPrefix) + Uuid::random().upper().substr(0, 8);
    answer.rewritten();
    return std::nullopt;
}

std::string normalizeOpenAICompatibleStreamingLine(std::string_view line, UpstreamProvider provider,
                                                   OpenAICompatibleStreamingNormalizationContext& context,
                                                   ObjectParseCache* cache) {
    if (!provider.isMiniMax() || !text::hasPrefix(line, dataPrefix) || line == doneLine) return std::string(line);
    const std::string_view payload = line.substr(dataPrefix.size());
    std::optional<boost::json::object> own;
    boost::json::object* root = nullptr;
    if (cache) root = cache->mutableObject(payload);
    else if (parsedObject(payload, nullptr, own)) root = &*own;
    if (!root) return std::string(line);

    // An error chunk becomes a data line holding the error body; the cached object is unchanged,
    // so the cache is kept.
    if (auto error = miniMaxEmbeddedError(*root)) {
        auto body = embeddedErrorBody(*error);
        return body ? std::string(dataPrefix) + *body : std::string(line);
    }

    // The object changes below: the cache no longer holds what the line reads as.
    if (cache) cache->forget();
    sanitizeMiniMaxResponseRoot(*root);
    std::optional<std::string> chunkID;
    // Only a non-empty string id is offered to the context, and only the first chunk's offer can
    // matter.
    if (auto id = root->find("id"); id != root->end() && id->value().is_string() && !id->value().get_string().empty())
        chunkID = std::string(id->value().get_string());
    (*root)["id"] = context.canonicalStreamID(chunkID);
    auto written = writeCompact(*root);
    // On a write failure the original line is returned; the cache was already forgotten above.
    return written ? std::string(dataPrefix) + *written : std::string(line);
}

}  // namespace corvane::AnthropicTranslator
