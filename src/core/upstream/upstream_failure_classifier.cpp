/*
 * Reads a failed exchange and files it as an UpstreamFailureReport, whether it came as an HTTP
 * error body, a thrown client error or an SSE data line carrying an error. Bodies go through
 * jsonObject and collect, a depth-limited walk that fills one Fields record from the object, its
 * nested "error" and "message" values, and JSON held inside strings. report then makes the failure
 * contextExceeded when a context size or a known overflow code turned up, else providerError, with
 * the message sanitized and cut to maxProviderMessageCharacters. Transport errors map by code to
 * the connection, reachability or time-out kinds; running out of descriptors becomes a local
 * message, and anything else a provider error described by its text.
 */
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <cmath>
#include <limits>

#include "core/format/error_text.hpp"
#include "core/format/json.hpp"
#include "core/format/parse_cache.hpp"
#include "core/format/text.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"
#include "core/upstream/upstream_client.hpp"
#include "core/upstream/upstream_failure.hpp"

namespace corvane::UpstreamFailureClassifier {
namespace {

// Compared exactly, case included, against both the "type" and the "code" found.
constexpr std::array<std::string_view, 2> contextOverflowCodes = {"exceed_context_size_error",
                                                                  "context_length_exceeded"};

// collect assigns as it goes, so a value found later, deeper inside "error", replaces one found at
// the outer level.
struct Fields {
    std::optional<std::string> type;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> contextTokens;
};

// The JSON object between the first "{" and the last "}", if that slice is one.
std::optional<boost::json::object> jsonObject(std::string_view text) {
    auto first = text.find('{');
    auto last = text.rfind('}');
    // Text before the first brace or after the last, such as a prefix ahead of the JSON, is
    // ignored; a body with no braces, or with "}" before "{", gives none.
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
    return json::tryParseObject(text.substr(first, last - first + 1));
}

// Numbers (and booleans) as integers, fractions cut toward zero; text is no count.
std::optional<std::int64_t> tokenCount(const boost::json::value& value) {
    // Unlike fromJSON's integer reading this saturates instead of rejecting: a uint64 above
    // INT64_MAX and doubles at or past ±9.2e18 clamp to the int64 limits, 3.9 becomes 3, and true
    // counts as 1.
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        auto v = value.get_uint64();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(v);
    }
    if (value.is_double()) {
        double d = std::trunc(value.get_double());
        // Only NaN gives none; an infinity passes this check and clamps to a limit just below.
        if (std::isnan(d)) return std::nullopt;
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (value.is_bool()) return value.get_bool() ? 1 : 0;
    return std::nullopt;
}

std::optional<std::string> nonEmptyText(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    // An empty string counts as absent, so it cannot replace a value found earlier.
    if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
    return std::string(value->get_string());
}

void collect(const boost::json::value& value, Fields& fields, int depth) {
    // The cap of maxErrorWalkDepth levels bounds the recursion on deeply nested objects and on
    // strings that hold JSON.
    if (depth >= maxErrorWalkDepth) return;
    if (value.is_string()) {
        std::string_view text = value.get_string();
        // A string holding a JSON object is walked as that object; any other non-empty string
        // becomes the message, the last one visited winning.
        if (auto object = jsonObject(text)) {
            collect(*object, fields, depth + 1);
        } else if (!text.empty()) {
            fields.message = std::string(text);
        }
        return;
    }
    const auto* object = value.if_object();
    if (!object) return;
    if (auto type = nonEmptyText(*object, "type")) fields.type = std::move(type);
    if (auto code = nonEmptyText(*object, "code")) fields.code = std::move(code);
    if (const auto* prompt = object->if_contains("n_prompt_tokens")) {
        if (auto count = tokenCount(*prompt)) fields.promptTokens = count;
    }
    if (const auto* context = object->if_contains("n_ctx")) {
        if (auto count = tokenCount(*context)) fields.contextTokens = count;
    }
    // "message" is walked before "error", so whatever "error" holds is read last and takes
    // precedence.
    if (const auto* message = object->if_contains("message")) collect(*message, fields, depth + 1);
    if (const auto* error = object->if_contains("error")) {
        if (error->is_null()) return;
        collect(*error, fields, depth + 1);
    }
}

bool isOverflowCode(const std::optional<std::string>& text) {
    if (!text) return false;
    for (auto code : contextOverflowCodes) {
        if (*text == code) return true;
    }
    return false;
}

std::optional<std::string> cleaned(const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    return SensitiveTextSanitizer::sanitize(*message, static_cast<int>(maxProviderMessageCharacters));
}

UpstreamFailureReport report(const Fields& fields, std::optional<std::int64_t> httpStatus) {
    UpstreamFailureReport result;
    result.failure.httpStatus = httpStatus;
    // Any context size, or an overflow code in type or code, makes it contextExceeded:
    // {"error":{"code":"context_length_exceeded","message":"too long"}} gives contextExceeded with
    // no counts and message "too long".
    if (fields.contextTokens || isOverflowCode(fields.type) || isOverflowCode(fields.code)) {
        result.failure.kind = UpstreamFailure::Kind::contextExceeded;
        // Token counts are kept only for a context failure; a providerError never carries them.
        result.failure.promptTokens = fields.promptTokens;
        result.failure.contextTokens = fields.contextTokens;
    } else {
        result.failure.kind = UpstreamFailure::Kind::providerError;
    }
    result.providerMessage = cleaned(fields.message);
    return result;
}

UpstreamFailureReport describedProviderError(std::string_view description) {
    UpstreamFailureReport result;
    result.failure.kind = UpstreamFailure::Kind::providerError;
    result.providerMessage =
        SensitiveTextSanitizer::sanitize(description, static_cast<int>(maxProviderMessageCharacters));
    return result;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

UpstreamFailureReport classify(int httpStatus, std::string_view body) {
    Fields fields;
    if (auto object = jsonObject(body)) collect(*object, fields, 0);
    // With no message found in JSON, the whole trimmed body becomes the message, so a plain-text
    // error page is still shown.
    if (!fields.message) {
        std::string trimmedBody = text::trimmed(body);
        if (!trimmedBody.empty()) fields.message = std::move(trimmedBody);
    }
    return report(fields, httpStatus);
}

UpstreamFailureReport classifyTransportErrorCode(int code) {
    UpstreamFailureReport result;
    switch (code) {
    // Only four codes get their own kind; cancellation, bad URL, TLS failure and the rest become
    // providerError with no message.
    case UpstreamClient::TransportErrorCode::networkConnectionLost:
        result.failure.kind = UpstreamFailure::Kind::connectionLost;
        break;
    case UpstreamClient::TransportErrorCode::cannotConnectToHost:
    case UpstreamClient::TransportErrorCode::cannotFindHost:
        result.failure.kind = UpstreamFailure::Kind::serverUnreachable;
        break;
    case UpstreamClient::TransportErrorCode::timedOut:
        result.failure.kind = UpstreamFailure::Kind::timedOut;
        break;
    default:
        result.failure.kind = UpstreamFailure::Kind::providerError;
        break;
    }
    return result;
}

UpstreamFailureReport classify(const std::exception& error) {
    if (const auto* upstream = dynamic_cast<const UpstreamClient::UpstreamError*>(&error)) {
        if (upstream->kind() == UpstreamClient::UpstreamError::Kind::httpError) {
            // The body is repaired to valid UTF-8 before it is read like a direct HTTP answer.
            return classify(upstream->statusCode(), text::repairUtf8(upstream->body()));
        }
    }
    if (const auto* transport = dynamic_cast<const UpstreamClient::TransportError*>(&error)) {
        // The four codes are listed again so every other transport error falls through to
        // describedProviderError and keeps its description as the message.
        switch (transport->code()) {
        case UpstreamClient::TransportErrorCode::networkConnectionLost:
        case UpstreamClient::TransportErrorCode::cannotConnectToHost:
        case UpstreamClient::TransportErrorCode::cannotFindHost:
        case UpstreamClient::TransportErrorCode::timedOut:
            return classifyTransportErrorCode(transport->code());
        case UpstreamClient::TransportErrorCode::outOfDescriptors: {
            // Nothing reached the provider: no provider message, our own sentence.
            UpstreamFailureReport result;
            result.failure.kind = UpstreamFailure::Kind::providerError;
            // what() is shown to the user as it stands, with no provider text.
            result.localMessage = transport->what();
            return result;
        }
        default:
            break;
        }
    }
    return describedProviderError(errorText(error));
}

UpstreamFailureReport classify(const std::exception_ptr& error) {
    try {
        // A null pointer and a thrown non-std object both end as "Unknown error".
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return classify(caught);
    } catch (...) {
    }
    return describedProviderError("Unknown error");
}

std::optional<UpstreamFailureReport> classifyStreamLine(std::string_view line, ObjectParseCache* cache) {
    std::string_view trimmedLine = text::trimmedView(line);
    // The prefix is checked after trimming the whole line; spaces and tabs after "data:" and at
    // the end are then stripped.
    if (!trimmedLine.starts_with("data:")) return std::nullopt;
    std::string_view payload = trimmedLine.substr(5);
    while (!payload.empty() && isSpaceOrTab(payload.front())) payload.remove_prefix(1);
    while (!payload.empty() && isSpaceOrTab(payload.back())) payload.remove_suffix(1);
    std::optional<boost::json::object> own;
    const auto* object = parsedObject(payload, cache, own);
    if (!object) return std::nullopt;
    const auto* error = object->if_contains("error");
    // Only a present, non-null "error" makes a failure; an ordinary chunk gives none.
    if (!error || error->is_null()) return std::nullopt;
    Fields fields;
    collect(*object, fields, 0);
    // No HTTP status is recorded here, so clientStatus gives 502 for such a report.
    return report(fields, std::nullopt);
}

}  // namespace corvane::UpstreamFailureClassifier
