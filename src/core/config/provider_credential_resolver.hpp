#pragma once
// Which providers have a credential available, and the choice prompt built from them.
#include "core/config/upstream_provider.hpp"
#include "core/secrets/secrets_provider.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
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

boost::json::value toJson(const ProviderCredentialChoice& choice);
boost::json::value toJson(const ProviderSelectionPrompt& prompt);

namespace ProviderCredentialResolver {

// Providers with a credential name whose environment variable holds a non-blank value or
// whose name the store holds (a failing store check counts as not configured), in table order.
std::vector<ProviderCredentialChoice> configuredProviderChoices(SecretsProvider& secrets,
                                                                const EnvironmentMap& environment);
ProviderSelectionPrompt selectionPrompt(SecretsProvider& secrets, const EnvironmentMap& environment);

}  // namespace ProviderCredentialResolver

}  // namespace corvane
