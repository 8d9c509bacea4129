#pragma once
// The readiness checks behind "preflight" and "verify_routing": they read the credential
// store, probe the loopback port and read Xcode's routing, and change nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/contract/readiness_payloads.hpp"

namespace corvane::cli {

// "start_proxy": the "proxy_start" call with the given arguments.
NextAction startProxyNextAction(std::map<std::string, NextActionValue> arguments);

namespace AgentPreflightService {
inline constexpr double probeTimeoutSeconds = 1.5;
// Never fails: every problem becomes a blocker, a next action or a field of the payload.
std::pair<AgentPreflightPayload, std::vector<NextAction>> report(std::uint16_t port, const std::string& provider,
                                                                 const std::optional<std::string>& model);
}  // namespace AgentPreflightService

namespace RoutingVerificationService {
inline constexpr double probeTimeoutSeconds = 1.5;
// Never fails; never contacts an upstream provider.
std::pair<RoutingVerificationPayload, std::vector<NextAction>> verify(std::uint16_t port);
// "http://127.0.0.1:<port>", the only base URL that counts as pointing at the port.
std::string expectedBaseURL(std::uint16_t port);
}  // namespace RoutingVerificationService

}  // namespace corvane::cli
