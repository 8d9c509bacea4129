#pragma once
// Whether a proxy answers GET /v1/models on a loopback port, and what it says about itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct ProxyProbeResult {
    bool reachable = false;
    std::optional<std::int64_t> modelCount;
    std::optional<std::string> errorMessage;
    std::optional<bool> authenticationRequired;
    bool operator==(const ProxyProbeResult&) const = default;
};

namespace LocalProxyProbe {

// A model list is small; a bigger body is not one and ends the transfer.
inline constexpr std::size_t maxReplyBytes = 4 * 1024 * 1024;

// One GET of http://127.0.0.1:<port>/v1/models bounded by `timeoutSeconds` in total. Never throws.
ProxyProbeResult probe(std::uint16_t port, double timeoutSeconds);

// The result for a reply already received (status and body).
ProxyProbeResult resultForReply(long status, std::string_view body);

}  // namespace LocalProxyProbe
}  // namespace corvane
