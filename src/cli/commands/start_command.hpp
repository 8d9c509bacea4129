#pragma once
// corvane start: settles provider and key, then runs the proxy in the foreground.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/support/cli_option_modes.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/contract/agent_envelope.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::cli {

struct StartOptions {
    std::uint16_t port = 4000;
    std::optional<std::string> provider;
    std::optional<std::string> upstreamUrl;
    std::optional<std::string> key;
    bool keyStdin = false;
    std::optional<std::string> model;
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
    CLIContextCompactionMode contextCompaction = CLIContextCompactionMode::automatic;
    bool json = false;
    bool daemon = false;
};

// The success record of start, as the envelope's "data".
struct StartPayload {
    std::string status;  // "started" or "running"
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::string provider;
    std::optional<std::string> model;
    bool daemon = false;
    std::optional<bool> managed;
};
boost::json::value toJson(const StartPayload& payload);

// Settles provider and key for a proxy command (`start`, `serve`): the resolver's outcomes
// become the command's E047, E001, E004 and E050 failures.
ResolvedProviderCredential resolveProxyProviderCredential(const std::optional<std::string>& provider,
                                                          const std::optional<std::string>& key,
                                                          const std::optional<std::string>& upstreamUrl,
                                                          SecretsProvider& secrets, std::string_view command);

// The follow-ups of E047: one "<command>_with_<id>" per choice, then "auth_set".
std::vector<NextAction> selectionNextActions(const ProviderSelectionPrompt& prompt, std::string_view command);

void registerStartCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
