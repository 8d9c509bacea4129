#pragma once
// Which provider, which key, and whether an upstream URL override may be used: settled once
// for every command that starts or talks to a provider. Never prints, prompts or throws.
#include "core/config/upstream_provider.hpp"
#include "core/platform/paths.hpp"
#include "core/secrets/secrets_provider.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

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

boost::json::value toJson(const ProviderCredentialChoice& choice);
boost::json::value toJson(const ProviderSelectionPrompt& prompt);

struct ResolvedProviderCredential {
    UpstreamProvider provider;
    std::optional<std::string> apiKey;         // none: the provider may run without one
    std::optional<std::string> secretKeyName;  // the provider's credential name
    bool selectedFromStoredCredentials = false;
    bool operator==(const ResolvedProviderCredential&) const = default;
};

// The five outcomes, in this order.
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
    std::string url;  // exactly as given
    std::string reason;
    bool operator==(const InvalidUpstreamURL&) const = default;
};
using ProviderCredentialResolution =
    std::variant<ResolvedProviderCredential, ProviderSelectionPrompt, UnknownProvider, MissingAPIKey, InvalidUpstreamURL>;

// How far an upstream URL override is trusted.
struct UpstreamOverrideTrust {
    enum class Kind { official, loopback, privateNetwork, invalid };
    Kind kind = Kind::invalid;
    std::string reason;  // for invalid only
};

namespace overrideReason {
inline constexpr std::string_view empty = "Upstream URL override must not be empty.";
inline constexpr std::string_view notHTTP = "Upstream URL override must be an HTTP(S) URL with a host.";
inline constexpr std::string_view extraComponents =
    "Upstream URL override must not include userinfo, query, or fragment components.";
inline constexpr std::string_view notTrusted =
    "Upstream URL overrides must point to localhost, a private-network URL for local providers, or the selected "
    "provider's official API base URL.";
}  // namespace overrideReason

namespace ProviderCredentialResolver {

// A named provider (exact id), else the single configured one, else a choice prompt.
ProviderCredentialResolution resolve(const std::optional<std::string>& rawProvider,
                                     const std::optional<std::string>& explicitKey,
                                     const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                     const EnvironmentMap& environment);
// The override check, the key, and the keyless test for a known provider.
ProviderCredentialResolution resolveExplicit(UpstreamProvider provider, const std::optional<std::string>& explicitKey,
                                             const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                             const EnvironmentMap& environment, bool selectedFromStoredCredentials);

UpstreamOverrideTrust classifyOverride(std::string_view text, UpstreamProvider provider);
// Lower-case scheme and host, trailing "/" removed from the path; none for anything unusable.
std::optional<std::string> normalizedBaseURL(std::string_view text);
bool isPrivateNetworkURL(std::string_view text);
bool isPrivateIPv4(std::string_view host);

// Providers with a credential name whose environment variable holds a non-blank value or
// whose name the store holds (a failing store check counts as not configured), in table order.
std::vector<ProviderCredentialChoice> configuredProviderChoices(SecretsProvider& secrets,
                                                                const EnvironmentMap& environment);
ProviderSelectionPrompt selectionPrompt(SecretsProvider& secrets, const EnvironmentMap& environment);

}  // namespace ProviderCredentialResolver

}  // namespace corvane
