// "list_upstream_models": a provider's live models, filtered, with optional metadata.
#include <exception>
#include <string>

#include "cli/commands/models_command.hpp"
#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/usage_tool_payloads.hpp"
#include "cli/mcp/usage_tools.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/models/model_discovery.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli::mcp {
// Reads provider, key, url, filter and metadata from the call, falling back to the session
// defaults. It fetches the provider's live model ids and answers with a count, a numbered list and
// the matching CLI command.
ToolOutcome listUpstreamModelsTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    auto secrets = SecretsProviderFactory::make();
    const auto prompt = ProviderCredentialResolver::selectionPrompt(*secrets, processEnvironment());
    const auto& configured = prompt.availableProviders;
    std::optional<std::string> defaultProvider = call.defaults.provider;
    // A sole configured provider becomes the default only when the session sets none. With two or
    // more providers and no provider argument, the call stops with E047 and the list of choices.
    if (!defaultProvider && configured.size() == 1) defaultProvider = configured.front().provider;

    const auto* providerValue = argumentValue(call.arguments, "provider");
    if (!providerValue && !defaultProvider) {
        return toolError(tool, "E047", "Choose an upstream provider.", prompt.humanList());
    }
    // Its verdict waits until every other argument has been read.
    const auto provider = MCPArgumentValidator::provider(providerValue, defaultProvider.value_or(""), tool);

    // Argument errors are reported in reading order: key, url, filter, metadata, and only then the
    // provider.
    auto key = keyArgument(call.arguments, call.defaults.key, tool);
    if (key.error) return *key.error;
    // The serve upstream URL is never a default here: only approved endpoints are asked.
    auto url = stringArgument(call.arguments, "url", std::nullopt, tool);
    if (url.error) return *url.error;
    const auto filter = MCPArgumentValidator::modelFilter(argumentValue(call.arguments, "filter"), tool);
    if (!filter.succeeded()) return toolError(tool, filter.failure().code, filter.failure().message);
    bool metadata = false;
    if (const auto* value = argumentValue(call.arguments, "metadata")) {
        if (!value->is_bool()) return toolError(tool, "E035", "Invalid metadata argument. Expected boolean.");
        metadata = value->get_bool();
    }
    // The provider is checked this late, so a call with both a bad provider and a bad key reports
    // the key error.
    if (!provider.succeeded()) {
        return toolError(tool, provider.failure().code, provider.failure().message, MCPArgumentValidator::validProvidersText());
    }

    const auto upstream = provider.value();
    // A url that is not accepted for this provider ends the call with the validator's code. The
    // hint points back to the provider's default API base URL.
    const auto baseURL = MCPArgumentValidator::modelDiscoveryBaseURL(url.value, upstream, tool);
    if (!baseURL.succeeded()) {
        return toolError(tool, baseURL.failure().code, baseURL.failure().message,
                         "Omit url to use " + std::string(upstream.defaultAPIBaseURL()) +
                             ", or choose an approved provider endpoint.");
    }

    std::optional<std::string> apiKey = key.value;
    // A key from the call or the session default wins. Otherwise one is looked up in the
    // environment or a fresh secrets store, and the result may still be empty.
    if (!apiKey) apiKey = providerKeyFromEnvironmentOrStore(upstream, *SecretsProviderFactory::make());

    std::vector<std::string> ids;
    try {
        // Any std::exception from the fetch becomes an E005 result with a readable cause instead
        // of leaving the tool.
        ids = ModelDiscovery::fetchModels(upstream, baseURL.value(), apiKey);
    } catch (const std::exception& error) {
        return toolError(tool, "E005", "Failed to fetch models: " + modelDiscoveryFailureText(error),
                         std::string("Check your API key and provider URL."));
    }
    const auto rows = listedModels(ids, filter.value(), metadata);
    const auto payload = modelsPayload(upstream, rows, metadata);
    std::string text = std::to_string(payload.count) + " models available:\n" + numberedModelLines(rows.ids);
    // The key is never part of the command: the command finds it as this call did.
    WholeAnswer whole{"corvane models --provider " + std::string(upstream.rawValue()),
                      "call list_upstream_models with a filter"};
    // The command repeats only the arguments the caller gave, each passed through commandWord. A
    // call with just a provider therefore gives the bare "corvane models --provider" form.
    if (url.value) whole.command += " --url " + commandWord(*url.value);
    if (filter.value()) whole.command += " --filter " + commandWord(*filter.value());
    if (metadata) whole.command += " --metadata";
    return toolSuccess(tool, toJson(payload), std::move(text), {}, whole);
}

}  // namespace corvane::cli::mcp
