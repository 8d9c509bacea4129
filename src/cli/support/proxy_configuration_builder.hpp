#pragma once
// The one way a command or tool turns its resolved provider, models and modes into the
// configuration of a proxy it runs in its own process (`start`, `serve`, the MCP tools).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/support/cli_option_modes.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane {
class SessionStats;
}

namespace corvane::cli {

struct ProxyLaunchPlan {
    std::uint16_t port = 4000;
    std::optional<std::string> upstreamUrl;  // used exactly as typed
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
    CLIContextCompactionMode contextCompaction = CLIContextCompactionMode::automatic;
    // The allow-list; the first is the preferred Anthropic model. Empty: no allow-list.
    std::vector<std::string> models;
};

// Where the proxy's exchanges are counted and logged: the usage counters, and the source and
// session id its input/output log lines carry.
struct ProxyRecording {
    std::shared_ptr<SessionStats> sessionStats;
    std::string source;
    std::string sessionID;
};

// What every proxy a command runs in its own process starts from: the loopback host, the
// upstream and its key, the local credential (required when there is one), the allow-list with
// its first model preferred for Anthropic requests, Google's thought-signature store, and the
// defaults of ProxyConfigurationSettings for the rest. Each use then sets what it does
// differently (port, recording, adapters, time-outs).
ProxyConfigurationSettings standardProxySettings(const UpstreamProvider& provider, std::string upstreamAPIBaseURL,
                                                 std::optional<std::string> upstreamAPIKey,
                                                 std::optional<std::string> masterKey,
                                                 const std::vector<std::string>& models);

// With an upstream key the proxy asks clients for the local credential: it is read (or made
// and stored) through `secrets` and written into an installed Xcode agent configuration.
// Throws when the store or Xcode's settings cannot be read or written. The configuration
// makes its own session id.
ProxyConfiguration buildProxyConfiguration(const ProxyLaunchPlan& plan, const ResolvedProviderCredential& credential,
                                           SecretsProvider& secrets, const ProxyRecording& recording);

}  // namespace corvane::cli
