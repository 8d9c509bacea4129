/*
 * Plain value structs with member-wise defaulted equality, so a whole report can be compared at
 * once. Only the two top-level payloads get toJson overloads; the nested auth, proxy and
 * Xcode-config states exist only as parts of the preflight payload.
 */
#pragma once
// What "preflight" and "verify_routing" report about the Xcode agent path through the local
// proxy. Next actions travel in the envelope, not here.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/agent_envelope.hpp"

namespace corvane {

struct AgentPreflightPayload {
    struct AuthState {
        bool required = false;
        bool stored = false;
        std::string provider;
        bool operator==(const AuthState&) const = default;
    };
    struct ProxyState {
        bool running = false;
        std::int64_t port = 0;
        std::string effectiveStatus;              // "running", "stopped" or "unknown"
        std::optional<std::string> errorMessage;  // written under "error"
        bool operator==(const ProxyState&) const = default;
    };
    struct XcodeConfigState {
        bool installed = false;
        std::optional<std::string> baseURL;
        bool requiresXcodeRestart = false;
        bool operator==(const XcodeConfigState&) const = default;
    };

    bool ready = false;
    std::string provider;
    std::optional<std::string> model;
    AuthState auth;
    ProxyState proxy;
    XcodeConfigState xcodeConfig;
    // Uses the AgentError type of the agent envelope, so each blocker has the same type as an
    // envelope error.
    std::vector<AgentError> blockers;
    bool operator==(const AgentPreflightPayload&) const = default;
};

struct RoutingVerificationPayload {
    bool localModelsReachable = false;
    // Empty when no count is known, which is distinct from a count of zero.
    std::optional<std::int64_t> modelsCount;
    std::optional<std::string> localModelsError;
    bool xcodeConfigInstalled = false;
    std::optional<std::string> configuredBaseURL;
    bool portMatchesConfig = false;
    bool upstreamProbePerformed = false;
    bool operator==(const RoutingVerificationPayload&) const = default;
};

boost::json::value toJson(const AgentPreflightPayload& payload);
boost::json::value toJson(const RoutingVerificationPayload& payload);

}  // namespace corvane
