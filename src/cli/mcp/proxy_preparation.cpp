/*
 * Turns an MCP proxy request into a proxy configuration in three steps, and each step can stop
 * with a finished tool error. The steps resolve the provider credential, resolve the model list,
 * and build the configuration. prepareProxy runs them in that order and uses one secrets store for
 * both the credential lookup and the configuration build. Each resolver returns a variant holding
 * either its value or the ToolResult to send back, and prepareProxy passes on the first error
 * unchanged. Provider-choice errors carry next actions that retry the same tool once per
 * configured provider.
 */
#include "cli/mcp/proxy_preparation.hpp"

#include <exception>

#include "cli/commands/models_command.hpp"
#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/support/proxy_configuration_builder.hpp"
#include "core/platform/paths.hpp"
#include "core/records/session_stats.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli::mcp {

// Maps each outcome of the shared credential resolver onto a result. A resolved credential passes
// through, and every other alternative becomes a tool error with its own code and recovery hint.
ResolutionOrError<ResolvedProviderCredential> resolveMCPProviderCredential(
    std::string_view tool, const std::optional<std::string>& rawProvider, const std::optional<std::string>& explicitKey,
    const std::optional<std::string>& upstreamURL, SecretsProvider& secrets, std::uint16_t port,
    const std::optional<std::string>& model) {
    const auto resolution =
        ProviderCredentialResolver::resolve(rawProvider, explicitKey, upstreamURL, secrets, processEnvironment());
    if (const auto* resolved = std::get_if<ResolvedProviderCredential>(&resolution)) return *resolved;
    if (const auto* prompt = std::get_if<ProviderSelectionPrompt>(&resolution)) {
        // An empty list means no provider has a key at all. Otherwise the agent has to pick among
        // several configured providers.
        std::string message = prompt->availableProviders.empty()
                                  ? "No configured provider API keys were found."
                                  : "Choose which configured provider Corvane should use.";
        return toolError(tool, "E047", std::move(message), prompt->humanList(),
                         mcpProviderSelectionNextActions(tool, *prompt, port, model, upstreamURL));
    }
    if (const auto* unknown = std::get_if<UnknownProvider>(&resolution)) {
        return toolError(tool, "E001", "Unknown provider: " + unknown->text + ".",
                         MCPArgumentValidator::validProvidersText());
    }
    // The suggested auth_set call names the provider and already sets allow_secret_write, but
    // leaves the key for the caller to add.
    if (const auto* missing = std::get_if<MissingAPIKey>(&resolution)) {
        const std::string id(missing->provider.rawValue());
        NextAction action;
        action.id = "auth_set_" + id;
        action.kind = NextAction::Kind::mcpTool;
        action.tool = "auth_set";
        action.arguments = std::map<std::string, NextActionValue>{{"provider", id}, {"allow_secret_write", true}};
        return toolError(tool, "E004", "No API key found for provider " + id + ".",
                         "Pass a key parameter, set " + missing->secretKeyName.value_or("the provider env var") +
                             ", or store it with auth_set.",
                         {std::move(action)});
    }
    // This is the one alternative left after the checks above. std::get throws
    // std::bad_variant_access if the variant holds any other kind.
    const auto& invalid = std::get<InvalidUpstreamURL>(resolution);
    return toolError(tool, "E050",
                     "Invalid upstream URL override for provider " + std::string(invalid.provider.rawValue()) + ": " +
                         invalid.url,
                     invalid.reason);
}

std::vector<NextAction> mcpProviderSelectionNextActions(std::string_view tool, const ProviderSelectionPrompt& prompt,
                                                        std::uint16_t port, const std::optional<std::string>& model,
                                                        const std::optional<std::string>& upstreamURL) {
    std::vector<NextAction> actions;
    for (const auto& choice : prompt.availableProviders) {
        NextAction action;
        // Ids are unique per provider; for example, tool "proxy_start" and provider "p" give
        // "proxy_start_with_p".
        action.id = std::string(tool) + "_with_" + choice.provider;
        action.kind = NextAction::Kind::mcpTool;
        action.tool = std::string(tool);
        // The retry keeps the port, and keeps model and url only when the original call set them.
        // The agent thus repeats its request with just the provider filled in.
        std::map<std::string, NextActionValue> arguments{{"provider", choice.provider},
                                                         {"port", static_cast<std::int64_t>(port)}};
        if (model) arguments.emplace("model", *model);
        if (upstreamURL) arguments.emplace("url", *upstreamURL);
        action.arguments = std::move(arguments);
        actions.push_back(std::move(action));
    }
    // The two user steps always follow the per-provider calls, so an empty provider list still
    // yields these two actions.
    NextAction authSet;
    authSet.id = "auth_set";
    authSet.kind = NextAction::Kind::user;
    authSet.message = "Choose a provider, then call auth_set with provider, key, and allow_secret_write: true.";
    actions.push_back(std::move(authSet));
    NextAction addProvider;
    addProvider.id = "add_provider";
    addProvider.kind = NextAction::Kind::user;
    addProvider.message = "Add custom providers in the Corvane app before starting the proxy from MCP.";
    actions.push_back(std::move(addProvider));
    return actions;
}

ResolutionOrError<CLIStartModelResolution> resolveProxyModelList(
    std::string_view tool, const std::optional<std::string>& rawModels, UpstreamProvider provider,
    const std::optional<std::string>& upstreamURL, const std::optional<std::string>& apiKey,
    const CLIStartModelResolver::DiscoverModels& discover) {
    // The resolver's own ResolutionError is caught first, so its message and recovery suggestion
    // reach the agent as E049. Any other std::exception is reported as a failed discovery with
    // E005.
    try {
        return CLIStartModelResolver::resolve(rawModels, provider, upstreamURL, apiKey, discover);
    } catch (const CLIStartModelResolver::ResolutionError& error) {
        return toolError(tool, "E049", error.what(), error.recoverySuggestion());
    } catch (const std::exception& error) {
        return toolError(tool, "E005",
                         "Failed to discover upstream models for " + std::string(provider.rawValue()) + ": " +
                             modelDiscoveryFailureText(error),
                         std::string("Check the upstream URL, verify the server is reachable, or pass model explicitly."));
    }
}

ResolutionOrError<PreparedProxy> prepareProxy(const ProxyPreparationRequest& request, ProxyState& state) {
    // One store for the whole preparation: the credential and the local proxy key come from it.
    const auto secrets = SecretsProviderFactory::make();
    auto credential = resolveMCPProviderCredential(request.tool, request.rawProvider, request.key,
                                                   request.upstreamURL, *secrets, request.port, request.model);
    // The first failing step ends preparation, so usage counters are reset only after both the
    // credential and the models resolve.
    if (auto* error = std::get_if<ToolResult>(&credential)) return std::move(*error);
    auto& resolved = std::get<ResolvedProviderCredential>(credential);

    auto models = resolveProxyModelList(request.tool, request.model, resolved.provider, request.upstreamURL,
                                        resolved.apiKey);
    if (auto* error = std::get_if<ToolResult>(&models)) return std::move(*error);
    auto& modelList = std::get<CLIStartModelResolution>(models);

    // Before the gate on purpose: a start that then finds a proxy running has zeroed its counters.
    if (request.resetsUsageCounters) state.sessionStats->reset(false);

    // The plan takes the resolved model list, not the raw model argument, together with the
    // request's port, URL and modes.
    const ProxyLaunchPlan plan{.port = request.port,
                               .upstreamUrl = request.upstreamURL,
                               .promptCaching = request.promptCaching,
                               .contextCompaction = request.contextCompaction,
                               .models = modelList.models};
    // The stats, the "mcp" source and the session id tie the new proxy's usage records to this
    // session's state.
    auto configuration = buildProxyConfiguration(plan, resolved, *secrets, {state.sessionStats, "mcp", state.sessionID});
    return PreparedProxy{std::move(configuration), std::move(resolved), std::move(modelList)};
}

}  // namespace corvane::cli::mcp
