/*
 * Encodes the agent preflight report and the routing verification report as JSON. The preflight
 * object nests auth, proxy and xcode_config sub-objects, each built first and then moved in, plus
 * a blockers array made from each blocker's own toJSON. Optional members are left out when unset,
 * never written as null.
 */
#include "core/contract/readiness_payloads.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {

boost::json::value toJson(const AgentPreflightPayload& payload) {
    boost::json::object auth;
    auth["required"] = payload.auth.required;
    auth["stored"] = payload.auth.stored;
    auth["provider"] = payload.auth.provider;

    boost::json::object proxy;
    proxy["running"] = payload.proxy.running;
    proxy["port"] = payload.proxy.port;
    proxy["effective_status"] = payload.proxy.effectiveStatus;
    // errorMessage is written under the shorter key "error", and only when present.
    if (payload.proxy.errorMessage) proxy["error"] = *payload.proxy.errorMessage;

    boost::json::object xcode;
    xcode["installed"] = payload.xcodeConfig.installed;
    if (payload.xcodeConfig.baseURL) xcode["base_url"] = *payload.xcodeConfig.baseURL;
    xcode["requires_xcode_restart"] = payload.xcodeConfig.requiresXcodeRestart;

    // Blockers keep their vector order; with none, the array is empty but still present.
    boost::json::array blockers;
    for (const auto& blocker : payload.blockers) blockers.push_back(blocker.toJSON());

    boost::json::object object;
    object["ready"] = payload.ready;
    object["provider"] = payload.provider;
    if (payload.model) object["model"] = *payload.model;
    object["auth"] = std::move(auth);
    object["proxy"] = std::move(proxy);
    object["xcode_config"] = std::move(xcode);
    object["blockers"] = std::move(blockers);
    return object;
}

// The booleans are always written; models_count, local_models_error and configured_base_url appear
// only when present.
boost::json::value toJson(const RoutingVerificationPayload& payload) {
    boost::json::object object;
    object["local_models_reachable"] = payload.localModelsReachable;
    if (payload.modelsCount) object["models_count"] = *payload.modelsCount;
    if (payload.localModelsError) object["local_models_error"] = *payload.localModelsError;
    object["xcode_config_installed"] = payload.xcodeConfigInstalled;
    if (payload.configuredBaseURL) object["configured_base_url"] = *payload.configuredBaseURL;
    object["port_matches_config"] = payload.portMatchesConfig;
    object["upstream_probe_performed"] = payload.upstreamProbePerformed;
    return object;
}

}  // namespace corvane
