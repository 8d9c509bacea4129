/*
 * Turns an UpstreamFailure into the forms it is kept and shown in: kind names to and from text, a
 * JSON record that fromJSON reads back, a one-line log summary, and the sentences a client gets.
 * kindNames is the one table that both kindText and kindFromText scan, so the two stay inverse for
 * the five kinds and an unknown text reads as providerError. userMessage picks a sentence by kind
 * and by whether the upstream is local, unless the report carries the proxy's own localMessage.
 * clientMessage puts a fixed Google thought-signature text ahead of that, and the free
 * clientMessage fills every argument from a ProxyConfiguration.
 */
#include "core/upstream/upstream_failure.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config/proxy_configuration.hpp"
#include "core/format/text.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

namespace corvane {
namespace {

struct KindName {
    UpstreamFailure::Kind kind;
    std::string_view text;
};

// One row per kind, five in all; a kind left out of this table would print as provider_error and
// could never be read back.
constexpr std::array<KindName, 5> kindNames = {{
    {UpstreamFailure::Kind::contextExceeded, "context_exceeded"},
    {UpstreamFailure::Kind::serverUnreachable, "server_unreachable"},
    {UpstreamFailure::Kind::connectionLost, "connection_lost"},
    {UpstreamFailure::Kind::timedOut, "timed_out"},
    {UpstreamFailure::Kind::providerError, "provider_error"},
}};

// Accepts only values that fit int64 exactly, so fromJSON can reject a record rather than store a
// wrong count: 42.0 reads as 42, while 42.5, NaN or a uint64 above INT64_MAX give none.
std::optional<std::int64_t> integerValue(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        auto v = value.get_uint64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_double()) {
        double d = value.get_double();
        // The 9.0e18 bound sits below INT64_MAX (about 9.22e18), so the cast that follows cannot
        // overflow.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// "N seconds" or, for whole minutes from two minutes on, "N minutes".
std::string duration(double seconds) {
    // A huge configured wait must not overflow the rounding (it reads as a negative count).
    constexpr double longestShown = 1e15;
    // Clamping to 0..1e15 keeps llround in range; a negative wait shows as "0 seconds".
    long long rounded = std::llround(std::clamp(seconds, 0.0, longestShown));
    // Whole minutes only from 120 on: 180 gives "3 minutes", 60 stays "60 seconds", 90.4 rounds to
    // "90 seconds".
    if (rounded >= 120 && rounded % 60 == 0) return std::to_string(rounded / 60) + " minutes";
    if (rounded == 1) return "1 second";
    return std::to_string(rounded) + " seconds";
}

}  // namespace

std::string_view UpstreamFailure::kindText(Kind kind) {
    for (const auto& name : kindNames) {
        if (name.kind == kind) return name.text;
    }
    // Reached only by a Kind value outside the table's five.
    return "provider_error";
}

UpstreamFailure::Kind UpstreamFailure::kindFromText(std::string_view text) {
    for (const auto& name : kindNames) {
        if (name.text == text) return name.kind;
    }
    return Kind::providerError;
}

std::string UpstreamFailure::shortDescription() const {
    switch (kind) {
    case Kind::contextExceeded: return "prompt larger than the model's context";
    case Kind::serverUnreachable: return "could not reach the provider";
    case Kind::connectionLost: return "connection lost";
    case Kind::timedOut: return "timed out";
    case Kind::providerError: break;
    }
    // Only providerError varies, showing a recorded status, e.g. "provider error (HTTP 429)".
    if (httpStatus) return "provider error (HTTP " + std::to_string(*httpStatus) + ")";
    return "provider error";
}

// Writes the kind as its text and each count only when set, the shape fromJSON expects back.
boost::json::value UpstreamFailure::toJSON() const {
    boost::json::object object;
    object["kind"] = kindText(kind);
    if (httpStatus) object["httpStatus"] = *httpStatus;
    if (promptTokens) object["promptTokens"] = *promptTokens;
    if (contextTokens) object["contextTokens"] = *contextTokens;
    return object;
}

std::optional<UpstreamFailure> UpstreamFailure::fromJSON(const boost::json::value& json) {
    const auto* object = json.if_object();
    if (!object) return std::nullopt;
    const auto* kind = object->if_contains("kind");
    // A missing or non-text kind rejects the whole record, while an unrecognized kind text still
    // parses as providerError.
    if (!kind || !kind->is_string()) return std::nullopt;
    UpstreamFailure failure;
    failure.kind = kindFromText(kind->get_string());
    struct Field {
        std::string_view key;
        std::optional<std::int64_t> UpstreamFailure::*member;
    };
    // Member pointers let one loop fill all three counts. An absent or null value leaves the count
    // unset, but a present value that is not an exact integer fails the whole record instead of
    // dropping just that field.
    for (const Field& field : {Field{"httpStatus", &UpstreamFailure::httpStatus},
                               Field{"promptTokens", &UpstreamFailure::promptTokens},
                               Field{"contextTokens", &UpstreamFailure::contextTokens}}) {
        const auto* value = object->if_contains(field.key);
        if (!value || value->is_null()) continue;
        auto number = integerValue(*value);
        if (!number) return std::nullopt;
        failure.*(field.member) = number;
    }
    return failure;
}

int UpstreamFailureReport::clientStatus() const {
    // Only a status in 100..999 is passed through, keeping a three-digit reply code; none, 0 or
    // 1000 all become 502.
    if (failure.httpStatus && *failure.httpStatus >= 100 && *failure.httpStatus <= 999) {
        return static_cast<int>(*failure.httpStatus);
    }
    return 502;
}

std::string UpstreamFailureReport::logSummary() const {
    std::string summary = "kind=" + std::string(UpstreamFailure::kindText(failure.kind));
    if (failure.httpStatus) summary += " http=" + std::to_string(*failure.httpStatus);
    if (failure.promptTokens) summary += " prompt_tokens=" + std::to_string(*failure.promptTokens);
    if (failure.contextTokens) summary += " context_tokens=" + std::to_string(*failure.contextTokens);
    return summary;
}

std::string UpstreamFailureReport::grouped(std::int64_t value) {
    // Negating through uint64 handles INT64_MIN: its unsigned form is 2^63, which negating the
    // int64 itself would overflow.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three:
        // for the 7 digits of 1234567, indexes 1 and 4 get one, giving "1,234,567".
        if (index > 0 && (digits.size() - index) % 3 == 0) out += ',';
        out += digits[index];
    }
    return value < 0 ? "-" + out : out;
}

std::string UpstreamFailureReport::userMessage(std::string_view providerTitle, std::string_view endpoint,
                                               bool isLocal, std::optional<double> waitedSeconds) const {
    // The proxy's own failure wins over every kind-based sentence.
    if (localMessage) return *localMessage;
    const std::string title(providerTitle);
    switch (failure.kind) {
    case UpstreamFailure::Kind::serverUnreachable:
        // The endpoint is passed through SensitiveTextSanitizer::mask before it appears in the
        // sentence.
        return "Corvane could not connect to " + title + " at " + SensitiveTextSanitizer::mask(endpoint) +
               (isLocal ? ". Start its local server, then try again."
                        : ". Check your network connection and the endpoint.");
    case UpstreamFailure::Kind::connectionLost:
        if (isLocal) {
            return title + " closed the connection before the response finished. The model may have been "
                           "unloaded or stopped; check " + title + ", then try again.";
        }
        return title + " closed the connection before the response finished. Try again.";
    case UpstreamFailure::Kind::timedOut: {
        std::string after;
        // The wait is named only when given and finite; 120 seconds adds " after 2 minutes".
        if (waitedSeconds && std::isfinite(*waitedSeconds)) after = " after " + duration(*waitedSeconds);
        std::string sentence = "Corvane stopped waiting for " + title + after + " without receiving any data.";
        if (isLocal) {
            return sentence + " The model may still be loading or reading a long prompt; a smaller prompt, a "
                              "shorter conversation or a faster model will answer sooner.";
        }
        return sentence + " Try again.";
    }
    case UpstreamFailure::Kind::providerError: {
        std::string status;
        if (failure.httpStatus) status = " (HTTP " + std::to_string(*failure.httpStatus) + ")";
        // An empty provider message counts as none and gives the "without details" sentence.
        if (providerMessage && !providerMessage->empty()) {
            return title + " reported an error" + status + ": " + *providerMessage;
        }
        return title + " reported an error" + status + " without details.";
    }
    case UpstreamFailure::Kind::contextExceeded: {
        std::string advice = isLocal ? " Reload the model in " + title +
                                           " with a larger context length, or choose a model with a larger context."
                                     : " Choose a model with a larger context, or start a new conversation.";
        // Both counts are needed for the numeric sentence; with only one, the general sentence is
        // used.
        if (failure.promptTokens && failure.contextTokens) {
            return "The request needs " + grouped(*failure.promptTokens) + " tokens, but the model has a " +
                   grouped(*failure.contextTokens) + "-token context available." + advice;
        }
        return "The request is larger than the model's available context." + advice;
    }
    }
    // Reached only when kind holds a value outside the five the switch handles.
    return title + " reported an error without details.";
}

std::string UpstreamFailureReport::clientMessage(UpstreamProvider provider,
                                                 std::optional<std::string_view> providerTitle,
                                                 std::string_view endpoint, bool isLocal,
                                                 std::optional<double> waitedSeconds,
                                                 const std::optional<std::string>& rawBody) const {
    // Matched case-insensitively anywhere in the raw body, and only for Google with status 400;
    // every other case falls to userMessage.
    if (provider == UpstreamProvider::google && failure.httpStatus == 400 && rawBody &&
        text::lowercasedAscii(*rawBody).find("thought_signature") != std::string::npos) {
        return "Google direct rejected the tool-call continuation due to thought_signature validation. If this "
               "persists, use OpenRouter as the current workaround.";
    }
    // A given providerTitle takes precedence over the provider's own title.
    return userMessage(providerTitle ? *providerTitle : provider.title(), endpoint, isLocal, waitedSeconds);
}

}  // namespace corvane

namespace corvane {

std::string clientMessage(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                          const std::optional<std::string>& rawBody) {
    // The wait passed is the configured effective request time-out, not a measured time.
    return report.clientMessage(config.upstreamProvider, config.upstreamProvider.title(), config.upstreamAPIBaseURL,
                                config.isLocalUpstream(), config.effectiveUpstreamRequestTimeout(), rawBody);
}

}  // namespace corvane
