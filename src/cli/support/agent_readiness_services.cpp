/*
 * Builds the reports behind "preflight" and "verify_routing". Each report reads Xcode's routing
 * configuration and probes the loopback port with a 1.5-second timeout, and "preflight" also
 * checks the credential store. What it finds becomes a payload plus an ordered list of next
 * actions. The helpers below catch exceptions, so neither report throws from a failed read. An
 * exception from the Xcode reader becomes a default status, and one from the store becomes "not
 * stored".
 */
#include "cli/support/agent_readiness_services.hpp"

#include <exception>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/mcp/mcp_consent.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// An unreadable or foreign configuration reads as not installed.
XcodeConfigManager::Status xcodeStatus() {
    try {
        return XcodeConfigManager::status();
    } catch (const std::exception&) {
        // The value-initialised Status is the not-installed reading the comment above describes.
        return {};
    }
}

// Only the store counts: a key exported in the environment is not stored.
bool credentialStored(UpstreamProvider provider) {
    const auto name = provider.secretKey();
    // A provider with no secret key name has nothing that could be stored, so it reads as not
    // stored.
    if (!name) return false;
    try {
        // A store is made for each check, and an exception from making it or from querying it also
        // reads as not stored.
        return SecretsProviderFactory::make()->exists(std::string(*name));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

NextAction startProxyNextAction(std::map<std::string, NextActionValue> arguments) {
    NextAction action;
    action.id = "start_proxy";
    action.kind = NextAction::Kind::mcpTool;
    action.tool = "proxy_start";
    action.arguments = std::move(arguments);
    return action;
}

std::pair<AgentPreflightPayload, std::vector<NextAction>> AgentPreflightService::report(
    std::uint16_t port, const std::string& providerID, const std::optional<std::string>& model) {
    AgentPreflightPayload payload;
    payload.provider = providerID;
    payload.auth.provider = providerID;
    payload.proxy.port = port;
    const auto provider = UpstreamProvider::fromRawValue(providerID);
    // An unknown provider returns at once with an E001 blocker and no actions; neither the store,
    // the port nor Xcode is consulted.
    if (!provider) {
        payload.model = model.value_or("");
        payload.proxy.effectiveStatus = "unknown";
        payload.blockers.push_back({"E001", "Unknown provider: " + providerID, "Choose a supported provider.", true});
        return {std::move(payload), {}};
    }

    // All three readings are taken before any payload field is filled, so the port is probed even
    // when a key blocker is already certain.
    const bool stored = credentialStored(*provider);
    const auto probe = LocalProxyProbe::probe(port, probeTimeoutSeconds);
    const auto xcode = xcodeStatus();

    std::vector<NextAction> actions;
    payload.auth.required = !provider->isLocal();
    payload.auth.stored = stored;
    // Only a provider that is not local needs a key, so only such a provider without a stored key
    // gets E004 and an "auth_set" action that permits writing the secret.
    if (payload.auth.required && !stored) {
        payload.blockers.push_back({"E004", "No API key found for provider " + providerID + ".",
                                    "Store a key before starting Corvane for this provider.", true});
        NextAction action;
        action.id = "auth_set_" + providerID;
        action.kind = NextAction::Kind::mcpTool;
        action.tool = "auth_set";
        action.arguments = std::map<std::string, NextActionValue>{{"provider", providerID}, {"allow_secret_write", true}};
        actions.push_back(std::move(action));
    }
    if (!probe.reachable) {
        actions.push_back(startProxyNextAction({{"provider", providerID}, {"port", static_cast<std::int64_t>(port)}}));
    }
    // Actions keep a fixed order: store the key, start the proxy, install the Xcode config.
    if (!xcode.installed()) actions.push_back(mcp::MCPXcodeConfigConsent::installNextAction(port));

    // An explicit model wins, then the provider's default agent model; with neither, the model
    // field is left as it was.
    if (model) {
        payload.model = model;
    } else if (const auto agentModel = provider->defaultAgentModel()) {
        payload.model = std::string(*agentModel);
    }
    payload.proxy.running = probe.reachable;
    payload.proxy.effectiveStatus = probe.reachable ? "running" : "stopped";
    payload.proxy.errorMessage = probe.errorMessage;
    payload.xcodeConfig.installed = xcode.installed();
    payload.xcodeConfig.baseURL = xcode.configuredBaseURL;
    payload.xcodeConfig.requiresXcodeRestart = xcode.installed();
    // Readiness needs all three: Xcode config installed, the port answering and no blocker. A
    // stored key with a stopped proxy still gives false, with one "start_proxy" action.
    payload.ready = xcode.installed() && probe.reachable && payload.blockers.empty();
    return {std::move(payload), std::move(actions)};
}

std::string RoutingVerificationService::expectedBaseURL(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::pair<RoutingVerificationPayload, std::vector<NextAction>> RoutingVerificationService::verify(std::uint16_t port) {
    const auto probe = LocalProxyProbe::probe(port, probeTimeoutSeconds);
    const auto xcode = xcodeStatus();

    RoutingVerificationPayload payload;
    payload.localModelsReachable = probe.reachable;
    payload.modelsCount = probe.modelCount;
    payload.localModelsError = probe.errorMessage;
    payload.xcodeConfigInstalled = xcode.installed();
    payload.configuredBaseURL = xcode.configuredBaseURL;
    payload.portMatchesConfig = xcode.configuredBaseURL && *xcode.configuredBaseURL == expectedBaseURL(port);

    std::vector<NextAction> actions;
    if (!probe.reachable) actions.push_back(startProxyNextAction({{"port", static_cast<std::int64_t>(port)}}));
    // Installing is offered both when the config is missing and when it points at another address.
    if (!(payload.xcodeConfigInstalled && payload.portMatchesConfig)) {
        actions.push_back(mcp::MCPXcodeConfigConsent::installNextAction(port));
    }
    return {std::move(payload), std::move(actions)};
}

}  // namespace corvane::cli
