/*
 * Builds the HTTP replies the proxy sends as plain values and reads a few facts out of headers and
 * upstream JSON. Header lookups all go through firstHeaderValue, so every check here sees only the
 * first match of a name. The JSON readers return none when a field is absent or of the wrong type
 * rather than throwing, so a malformed upstream body simply yields no model or cost.
 */
#include "core/engine/reply_helpers.hpp"

#include "core/format/parse_cache.hpp"

#include "core/engine/json_body.hpp"
#include "core/engine/proxy_error_response.hpp"
#include "core/format/digest.hpp"
#include "core/format/text.hpp"

#include <charconv>

namespace corvane {

std::optional<std::string> firstHeaderValue(const HeaderFields& headers, std::string_view name) {
    // A linear scan in header order, so a later duplicate of the same name is never seen.
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoringAsciiCase(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply jsonReply(int status, std::string json) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"},
                     {"Content-Length", std::to_string(json.size())},
                     {"X-Corvane-Server", "1"}};
    reply.body = std::move(json);
    return reply;
}

HttpReply errorReply(int status, const std::string& message) {
    return jsonReply(status, ProxyErrorResponse::openAI(message, "error", status));
}

HttpReply relayedReply(int status, std::string body, const HeaderFields& upstreamHeaders) {
    HttpReply reply;
    reply.status = status;
    // The length comes from the body actually sent, and the upstream Content-Length is never
    // copied, so the two cannot disagree.
    reply.headers.emplace_back("Content-Length", std::to_string(body.size()));
    bool sawContentType = false;
    for (const auto& [name, value] : upstreamHeaders) {
        bool contentType = text::equalsIgnoringAsciiCase(name, "content-type");
        if (contentType || text::equalsIgnoringAsciiCase(name, "x-request-id")) {
            reply.headers.emplace_back(name, value);
            // Only a copied content-type counts here; an x-request-id alone does not stop the JSON
            // default below.
            sawContentType = sawContentType || contentType;
        }
    }
    if (!sawContentType) reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = std::move(body);
    return reply;
}

HeaderFields eventStreamHeadFields() {
    return {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}};
}

bool authenticateRequest(const HeaderFields& headers, const std::optional<std::string>& masterKey) {
    if (!masterKey || masterKey->empty()) return false;
    if (auto authorization = firstHeaderValue(headers, "Authorization")) {
        std::string_view value = *authorization;
        // Only the exact prefix "Bearer " with one space is removed: "Bearer abc" is compared as
        // "abc", while "bearer abc" is compared whole.
        if (value.rfind("Bearer ", 0) == 0) value.remove_prefix(7);
        // A mismatch here does not refuse the request; the two other headers are still tried.
        if (constantTimeEquals(value, *masterKey)) return true;
    }
    if (auto key = firstHeaderValue(headers, "X-Api-Key"); key && constantTimeEquals(*key, *masterKey)) return true;
    if (auto key = firstHeaderValue(headers, "Api-Key"); key && constantTimeEquals(*key, *masterKey)) return true;
    return false;
}

bool declaredContentLengthExceedsLimit(const HeaderFields& headers, std::int64_t maxRequestBodyBytes) {
    auto declared = firstHeaderValue(headers, "Content-Length");
    if (!declared) return false;
    // Surrounding whitespace and one leading plus are allowed, so " +1024 " is read as 1024, while
    // "12kb" leaves characters unparsed and counts as not exceeding the limit.
    std::string value = text::trimmed(*declared);
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::int64_t length = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    return length > maxRequestBodyBytes;
}

std::optional<std::string> modelFromResponse(std::string_view body) {
    auto object = jsonbody::parseObject(body);
    if (!object) return std::nullopt;
    return modelFromResponse(*object);
}

std::optional<std::string> modelFromResponse(const boost::json::object& answer) {
    auto* model = answer.if_contains("model");
    if (!model || !model->is_string()) return std::nullopt;
    return std::string(model->as_string());
}

std::optional<double> providerCost(const boost::json::object& object) {
    auto* usage = object.if_contains("usage");
    if (!usage || !usage->is_object()) return std::nullopt;
    auto* cost = usage->as_object().if_contains("cost");
    if (!cost || !cost->is_number()) return std::nullopt;
    // Any JSON number, integer or not, is converted to double.
    return cost->to_number<double>();
}

std::optional<double> providerCostFromStreamingLine(std::string_view line, ObjectParseCache* cache) {
    // Only lines starting with "data: " (one space) carry an object, and those six characters are
    // cut before parsing; event, comment and blank lines give none. own lives in this frame, so an
    // object that parsedObject stores there stays valid while providerCost reads it.
    if (line.rfind("data: ", 0) != 0) return std::nullopt;
    std::optional<boost::json::object> own;
    const auto* object = parsedObject(line.substr(6), cache, own);
    if (!object) return std::nullopt;
    return providerCost(*object);
}

}  // namespace corvane
