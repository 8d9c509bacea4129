/*
 * Turns a tool call's arguments into LifecycleArguments, filling gaps from the call's defaults,
 * and builds the pieces the lifecycle tools reuse: the preparation request, the model and
 * credential-selection fragments of a start message, and the restart error result.
 * readLifecycleArguments returns its first failure as a ToolResult, and its values then feed
 * preparationRequest.
 */
#include "cli/mcp/lifecycle_tool_support.hpp"

#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli::mcp {

ResolutionOrError<LifecycleArguments> readLifecycleArguments(const ToolCallContext& call) {
    const auto tool = call.tool;
    LifecycleArguments read;
    const auto port = portArgument(call.arguments, "port", call.defaults.port, tool, true);
    if (port.error) return *port.error;
    read.port = port.value;
    // The provider is checked here, but its failure is held until the end, so a bad port, key,
    // url, model or caching argument is reported first.
    const auto provider = MCPArgumentValidator::optionalProvider(argumentValue(call.arguments, "provider"), tool);
    // Reads one string argument into target and hands back its error, if any, so each caller can
    // return early.
    const auto readText = [&](std::string_view name, const std::optional<std::string>& fallback,
                              std::optional<std::string>& target) {
        auto text = stringArgument(call.arguments, name, fallback, tool);
        target = std::move(text.value);
        return std::move(text.error);
    };
    auto key = keyArgument(call.arguments, call.defaults.key, tool);
    if (key.error) return std::move(*key.error);
    read.key = std::move(key.value);
    if (auto error = readText("url", call.defaults.upstreamURL, read.url)) return std::move(*error);
    if (auto error = readText("model", std::nullopt, read.model)) return std::move(*error);
    const auto caching =
        promptCachingArgument(argumentValue(call.arguments, "prompt_caching"), call.defaults.promptCaching, tool);
    if (caching.error) return *caching.error;
    read.promptCaching = caching.value;
    // This is the provider failure held back above; its suggestion lists every valid provider.
    if (!provider.succeeded()) {
        return toolError(tool, provider.failure().code, provider.failure().message,
                         MCPArgumentValidator::validProvidersText());
    }
    read.provider = provider.value();
    return read;
}

// Context compaction is not a tool argument; it always comes from the call's defaults.
ProxyPreparationRequest preparationRequest(const ToolCallContext& call, const LifecycleArguments& arguments,
                                           std::optional<std::string> rawProvider, bool resetsUsageCounters) {
    return {.tool = call.tool,
            .rawProvider = std::move(rawProvider),
            .key = arguments.key,
            .upstreamURL = arguments.url,
            .model = arguments.model,
            .promptCaching = arguments.promptCaching,
            .port = arguments.port,
            .contextCompaction = call.defaults.contextCompaction,
            .resetsUsageCounters = resetsUsageCounters};
}

std::string modelsPart(const std::optional<std::string>& model, const CLIStartModelResolution& models) {
    if (model) return " [" + *model + "]";
    // Example: with no model given and three models discovered, this gives " [3 discovered
    // model(s)]".
    if (models.wasDiscoveredFromUpstream) return " [" + std::to_string(models.models.size()) + " discovered model(s)]";
    return "";
}

std::string selectionNote(const ResolvedProviderCredential& credential) {
    return credential.selectedFromStoredCredentials ? " (selected from stored provider keys)" : "";
}

ToolResult restartFailure(std::string_view tool, std::uint16_t requestedPort, const std::exception& error) {
    return toolError(tool, "E003", std::string("Failed to restart: ") + errorText(error) + ".",
                     CLIProxyRuntime::bindFailureSuggestion(requestedPort, error));
}

}  // namespace corvane::cli::mcp
