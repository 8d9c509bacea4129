// "preflight" and "verify_routing": what stands between the agent and working Xcode routing,
// read without changing anything and without contacting a provider.
#include <string>

#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/readiness_tools.hpp"
#include "cli/support/agent_readiness_services.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/platform/paths.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli::mcp {
// Settles a default provider before reading any argument: the session default if set, otherwise
// the sole available provider when the selection prompt lists exactly one. With no argument and no
// default, the call fails with E047 and the prompt's readable list of providers.
ToolOutcome preflightTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    // The default provider is settled before any argument is read.
    auto secrets = SecretsProviderFactory::make();
    const auto prompt = ProviderCredentialResolver::selectionPrompt(*secrets, processEnvironment());
    std::optional<std::string> defaultProvider = call.defaults.provider;
    // With two or more available providers, or none at all, no default is inferred here, so the
    // caller must pass "provider" unless the session has a default.
    if (!defaultProvider && prompt.availableProviders.size() == 1) {
        defaultProvider = prompt.availableProviders.front().provider;
    }
    const auto* providerValue = argumentValue(call.arguments, "provider");
    if (!providerValue && !defaultProvider) {
        return toolError(tool, "E047", "Choose an upstream provider.", prompt.humanList());
    }

    const auto port = portArgument(call.arguments, "port", call.defaults.port, tool, true);
    if (port.error) return *port.error;
    // The empty fallback is only reached when providerValue is present, since the check above
    // already returned when both the argument and the default were missing.
    const auto provider = MCPArgumentValidator::provider(providerValue, defaultProvider.value_or(""), tool);
    if (!provider.succeeded()) {
        return toolError(tool, provider.failure().code, provider.failure().message, MCPArgumentValidator::validProvidersText());
    }
    const auto model = stringArgument(call.arguments, "model", std::nullopt, tool);
    if (model.error) return *model.error;

    // The report supplies both the payload and the next actions. `ready` only picks the summary
    // sentence; the payload goes out whole as JSON.
    auto [payload, actions] =
        AgentPreflightService::report(port.value, std::string(provider.value().rawValue()), model.value);
    std::string text = payload.ready ? "Corvane is ready." : "Corvane needs setup actions.";
    return toolSuccess(tool, toJson(payload), std::move(text), std::move(actions));
}

// The port is validated before the gate, so a bad argument fails at once without waiting behind
// lifecycle calls.
ToolOutcome verifyRoutingTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    const auto port = portArgument(call.arguments, "port", call.defaults.port, tool, true);
    if (port.error) return *port.error;
    // The probe runs through insideGate. The lambda captures copies of the tool and the requested
    // port, not the call's locals.
    return insideGate(call, [tool, requested = port.value]() -> ToolOutcome {
        auto [payload, actions] = RoutingVerificationService::verify(requested);
        std::string text = payload.localModelsReachable ? "Local routing probe passed." : "Local routing probe failed.";
        return toolSuccess(tool, toJson(payload), std::move(text), std::move(actions));
    });
}

}  // namespace corvane::cli::mcp
