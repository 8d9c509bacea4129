#pragma once
// What the start, restart and route-switch tools share: their arguments, the request of the
// preparation, the texts built from the start's outcome, and the restart's error result.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mcp/proxy_preparation.hpp"
#include "cli/mcp/tool_dispatcher.hpp"
#include "core/config/upstream_provider.hpp"

namespace corvane::cli::mcp {

struct LifecycleArguments {
    std::uint16_t port = 0;
    std::optional<UpstreamProvider> provider;
    std::optional<std::string> key;
    std::optional<std::string> url;
    std::optional<std::string> model;
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
};

// "port", "provider", "key", "url", "model", "prompt_caching" in that order; a rejected
// provider is answered (E001) only once the others have been read.
ResolutionOrError<LifecycleArguments> readLifecycleArguments(const ToolCallContext& call);

ProxyPreparationRequest preparationRequest(const ToolCallContext& call, const LifecycleArguments& arguments,
                                           std::optional<std::string> rawProvider, bool resetsUsageCounters);

// " [<model>]", " [<n> discovered model(s)]" or nothing.
std::string modelsPart(const std::optional<std::string>& model, const CLIStartModelResolution& models);
// " (selected from stored provider keys)" or nothing.
std::string selectionNote(const ResolvedProviderCredential& credential);

// E003 "Failed to restart: <error>." with the hint for the requested port.
ToolResult restartFailure(std::string_view tool, std::uint16_t requestedPort, const std::exception& error);

ToolOutcome proxyRouteSetTool(const ToolCallContext& call);

}  // namespace corvane::cli::mcp
