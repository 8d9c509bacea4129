#pragma once
// The bearer credential that local clients present to the loopback proxy.
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/secrets_provider.hpp"

namespace corvane::LocalProxyCredential {

// Marks a value as a generated local credential; nothing parses it. Shared with every executable.
inline constexpr std::string_view generatedPrefix = "cvnlocal_";
inline constexpr std::size_t randomByteCount = 32;
inline constexpr std::string_view unauthenticatedClientToken = "harbor-offline-nobearer";
inline constexpr std::string_view authenticationMetadataKey = "corvane_authentication";

bool requiresAuthentication(bool explicitlyRequired, const std::optional<std::string>& upstreamAPIKey);

// The stored credential (trimmed), or a new one stored first. Store errors pass through unchanged;
// a store that cannot say whether it holds one fails (getBeforeCreating) and nothing is made.
// Creation happens under the store's writers' lock, re-reading first, so racing processes agree.
std::string resolveOrCreate(SecretsProvider& store);

// No flag or true: resolveOrCreate; false: the placeholder, without touching the store.
std::string resolveForClient(std::optional<bool> authenticationRequired, SecretsProvider& store);

// Xcode's agent settings with env.ANTHROPIC_AUTH_TOKEN set to the credential, or none when nothing
// changes (already current, or not a document of that shape). Throws json::ParseError for text that is not JSON.
std::optional<std::string> updatingManagedXcodeSettings(std::string_view settings, const std::string& credential);

}  // namespace corvane::LocalProxyCredential
