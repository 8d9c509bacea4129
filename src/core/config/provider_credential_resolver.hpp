#pragma once
// Which provider, which key and whether an upstream URL override may be used, for every
// command that talks to an upstream; plus the choice prompt when no provider is named.
#include "core/config/upstream_provider.hpp"
#include "core/secrets/secrets_provider.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

using EnvironmentMap = std::map<std::string, std::string>;

// The process environment as a map (read once per call).
EnvironmentMap processEnvironment();

struct ProviderCredentialChoice {
    std::int64_t index = 0;  // 1-based
    std::string provider;
    std::string title;
    std::string status = "Key found";
    bool operator==(const ProviderCredentialChoice&) const = default;
};

struct ProviderSelectionPrompt {
    std::vector<ProviderCredentialChoice> availableProviders;
    std::int64_t addNewAPIKeyIndex = 1;
    std::int64_t addNewProviderIndex = 2;

    // "Available current providers:", one "<n>. <title> (<status>)" per choice, then the two
    // "Add new ..." lines; joined by "\n" without a final line break.
    std::string humanList() const;
    bool operator==(const ProviderSelectionPrompt&) const = default;
};

struct ResolvedProviderCredential {
    UpstreamProvider provider;
    std::optional<std::string> apiKey;
    std::optional<std::string> secretKeyName;
    bool selectedFromStoredCredentials = false;
    bool operator==(const ResolvedProviderCredential&) const = default;
};

struct UnknownProvider {
    std::string text;  // exactly as given
    bool operator==(const UnknownProvider&) const = default;
};

struct MissingAPIKey {
    UpstreamProvider provider;
    std::optional<std::string> secretKeyName;
    bool operator==(const MissingAPIKey&) const = default;
};

struct InvalidUpstreamURL {
    UpstreamProvider provider;
    std::string url;     // exactly as given
    std::string reason;  // one of the refusal sentences below
    bool operator==(const InvalidUpstreamURL&) const = default;
};

// resolved, selectionRequired, unknownProvider, missingAPIKey, invalidUpstreamURL
using ProviderCredentialResolution = std::variant<ResolvedProviderCredential, ProviderSelectionPrompt, UnknownProvider,
                                                  MissingAPIKey, InvalidUpstreamURL>;

inline constexpr std::string_view overrideEmptyReason = "Upstream URL override must not be empty.";
inline constexpr std::string_view overrideNotHTTPReason = "Upstream URL override must be an HTTP(S) URL with a host.";
inline constexpr std::string_view overrideComponentsReason =
    "Upstream URL override must not include userinfo, query, or fragment components.";
inline constexpr std::string_view overrideUntrustedReason =
    "Upstream URL overrides must point to localhost, a private-network URL for local providers, or the selected "
    "provider's official API base URL.";

boost::json::value toJson(const ProviderCredentialChoice& choice);
boost::json::value toJson(const ProviderSelectionPrompt& prompt);

namespace ProviderCredentialResolver {

// Providers with a credential name whose environment variable holds a non-blank value or
// whose name the store holds (a failing store check counts as not configured), in table order.
std::vector<ProviderCredentialChoice> configuredProviderChoices(SecretsProvider& secrets,
                                                                const EnvironmentMap& environment);
ProviderSelectionPrompt selectionPrompt(SecretsProvider& secrets, const EnvironmentMap& environment);

// Settles provider, key and override for commands that talk to an upstream. Never throws;
// store failures count as absence. Stored and environment keys never go to a loopback or
// private-network override; only an explicit key does.
ProviderCredentialResolution resolve(const std::optional<std::string>& rawProvider,
                                     const std::optional<std::string>& explicitKey,
                                     const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                     const EnvironmentMap& environment);
ProviderCredentialResolution resolveExplicit(UpstreamProvider provider, const std::optional<std::string>& explicitKey,
                                             const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                             const EnvironmentMap& environment, bool selectedFromStoredCredentials);

// Lower-case scheme and host, trailing "/" removed from the path; nothing for text that is
// not an absolute URL with a host, or that carries userinfo, query or fragment.
std::optional<std::string> normalizedBaseURL(std::string_view text);
bool isPrivateNetworkURL(std::string_view text);
bool isPrivateIPv4(std::string_view host);

}  // namespace ProviderCredentialResolver

}  // namespace corvane
