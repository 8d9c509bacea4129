#pragma once
// What "proxy_start", "proxy_restart" and "proxy_route_set" do before the lifecycle gate:
// settle the provider credential and the model list, and build the configuration of the
// proxy to start. Every refusal is a finished error result naming the call to try next.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/mcp/tool_result.hpp"
#include "cli/support/cli_option_modes.hpp"
#include "cli/support/start_model_resolver.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/contract/agent_envelope.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::cli::mcp {

class ProxyState;

template <typename Value>
using ResolutionOrError = std::variant<Value, ToolResult>;

// The environment is read at each call. E047 (choice open), E001, E004, E050.
ResolutionOrError<ResolvedProviderCredential> resolveMCPProviderCredential(
    std::string_view tool, const std::optional<std::string>& rawProvider, const std::optional<std::string>& explicitKey,
    const std::optional<std::string>& upstreamURL, SecretsProvider& secrets, std::uint16_t port,
    const std::optional<std::string>& model);

// One call of the same tool per configured provider, then "auth_set" and "add_provider".
std::vector<NextAction> mcpProviderSelectionNextActions(std::string_view tool, const ProviderSelectionPrompt& prompt,
                                                        std::uint16_t port, const std::optional<std::string>& model,
                                                        const std::optional<std::string>& upstreamURL);

// E049 for the resolver's own refusals, E005 for a failed discovery. An empty list is no error.
ResolutionOrError<CLIStartModelResolution> resolveProxyModelList(
    std::string_view tool, const std::optional<std::string>& rawModels, UpstreamProvider provider,
    const std::optional<std::string>& upstreamURL, const std::optional<std::string>& apiKey,
    const CLIStartModelResolver::DiscoverModels& discover = CLIStartModelResolver::defaultDiscovery());

struct ProxyPreparationRequest {
    std::string_view tool;
    std::optional<std::string> rawProvider;
    std::optional<std::string> key;
    std::optional<std::string> upstreamURL;
    std::optional<std::string> model;
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
    std::uint16_t port = 0;
    CLIContextCompactionMode contextCompaction = CLIContextCompactionMode::automatic;
    // "proxy_start" zeroes the usage counters once credential and models resolve.
    bool resetsUsageCounters = false;
};

struct PreparedProxy {
    ProxyConfiguration configuration;
    ResolvedProviderCredential credential;
    CLIStartModelResolution models;
};

// Throws (no tool result) when the credential store or Xcode's agent settings cannot be
// read or written; nothing has been started then.
ResolutionOrError<PreparedProxy> prepareProxy(const ProxyPreparationRequest& request, ProxyState& state);

}  // namespace corvane::cli::mcp
