/*
 * Helpers shared by the auth commands: they turn an unknown provider id or a provider without a
 * key into CLIFailures. They also name a store's backend by probing its concrete type with
 * dynamic_cast.
 */
#include "cli/commands/auth/auth_support.hpp"

#include "cli/support/command_failure.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/secrets/fallback_secrets_provider.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "core/secrets/keychain_secrets_provider.hpp"

namespace corvane::cli {

AuthBackendInfo authBackendInfo(const SecretsProvider& store) {
    // Fallback is checked first. Its label is the backend it last resolved, or
    // keychain+file-fallback when none is recorded, and the file path is attached only when that
    // label is file.
    if (const auto* fallback = dynamic_cast<const FallbackSecretsProvider*>(&store)) {
        const std::string label = fallback->lastResolvedBackendLabel().value_or("keychain+file-fallback");
        if (label == "file") return {label, fallback->fallbackFileURL().string()};
        return {label, std::nullopt};
    }
    if (const auto* file = dynamic_cast<const FileSecretsProvider*>(&store)) return {"file", file->secretsFileURL().string()};
    if (dynamic_cast<const KeychainSecretsProvider*>(&store)) return {"keychain", std::nullopt};
    // Any other SecretsProvider type is reported as unknown, with no path.
    return {"unknown", std::nullopt};
}

UpstreamProvider lookupAuthProvider(const std::string& text) {
    if (auto provider = UpstreamProvider::fromRawValue(text)) return *provider;
    throw CLIFailure("E001", "Unknown provider: " + text, "Valid: " + CorvaneDefaults::providerOptionsDescription());
}

std::string requireCredentialName(UpstreamProvider provider) {
    if (auto name = provider.secretKey()) return std::string(*name);
    throw CLIFailure("E041", "Provider " + std::string(provider.rawValue()) + " does not require an API key.",
                     "Choose a cloud provider, or 9router when its endpoint requires a bearer token.");
}

std::string providerOptionHelp() {
    return "Upstream provider (" + CorvaneDefaults::providerOptionsDescription() + ").";
}

}  // namespace corvane::cli
