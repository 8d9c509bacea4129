#pragma once
// What went wrong in one upstream exchange, in the three forms the proxy needs: the
// client's status and sentence, the record's classified failure, and a log summary.
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/upstream_provider.hpp"

namespace corvane {

class ObjectParseCache;

struct ProxyConfiguration;

struct UpstreamFailure {
    enum class Kind { contextExceeded, serverUnreachable, connectionLost, timedOut, providerError };

    Kind kind = Kind::providerError;
    std::optional<std::int64_t> httpStatus;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> contextTokens;

    bool operator==(const UpstreamFailure&) const = default;

    // "context_exceeded", "server_unreachable", "connection_lost", "timed_out", "provider_error".
    static std::string_view kindText(Kind kind);
    // Unknown texts read as providerError.
    static Kind kindFromText(std::string_view text);

    std::string shortDescription() const;

    // {"kind", "httpStatus", "promptTokens", "contextTokens"}, absent members left out.
    boost::json::value toJSON() const;
    // Needs a text "kind"; the counts are read when they are integers. None otherwise.
    static std::optional<UpstreamFailure> fromJSON(const boost::json::value& json);
};

struct UpstreamFailureReport {
    UpstreamFailure failure;
    std::optional<std::string> providerMessage;  // already sanitized and cut
    // The proxy's own failure (not the provider's): said to the user as it is.
    std::optional<std::string> localMessage;

    bool operator==(const UpstreamFailureReport&) const = default;

    // The failure's HTTP status, or 502.
    int clientStatus() const;
    // "kind=<kind>[ http=<n>][ prompt_tokens=<n>][ context_tokens=<n>]"; never the message.
    std::string logSummary() const;
    std::string userMessage(std::string_view providerTitle, std::string_view endpoint, bool isLocal,
                            std::optional<double> waitedSeconds) const;
    // The fixed google thought-signature text for such a 400, else userMessage.
    std::string clientMessage(UpstreamProvider provider, std::optional<std::string_view> providerTitle,
                              std::string_view endpoint, bool isLocal, std::optional<double> waitedSeconds,
                              const std::optional<std::string>& rawBody) const;

    // 1234567 -> "1,234,567", -1234 -> "-1,234".
    static std::string grouped(std::int64_t value);
};

namespace UpstreamFailureClassifier {

inline constexpr std::size_t maxProviderMessageCharacters = 300;
inline constexpr int maxErrorWalkDepth = 8;

UpstreamFailureReport classify(int httpStatus, std::string_view body);
UpstreamFailureReport classify(const std::exception& error);
UpstreamFailureReport classify(const std::exception_ptr& error);
// A "data:" line whose JSON object has a non-null "error"; none otherwise.
std::optional<UpstreamFailureReport> classifyStreamLine(std::string_view line, ObjectParseCache* cache = nullptr);
UpstreamFailureReport classifyTransportErrorCode(int code);

}  // namespace UpstreamFailureClassifier

// The sentence a client gets for a failed exchange of this proxy: its provider, base
// URL, whether it is local and its effective request time-out as the wait.
std::string clientMessage(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                          const std::optional<std::string>& rawBody);

}  // namespace corvane
