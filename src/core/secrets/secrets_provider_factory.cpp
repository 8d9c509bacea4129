/*
 * Builds the process's secrets store from two environment variables. A non-blank secrets
 * directory, with a leading tilde expanded, yields a file-only store in that folder. Otherwise a
 * keychain store is wrapped with the default folder's file store behind it, labelled "keychain".
 */
#include "core/secrets/secrets_provider_factory.hpp"

#include "core/format/text.hpp"
#include "core/platform/paths.hpp"
#include "core/secrets/fallback_secrets_provider.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "core/secrets/keychain_secrets_provider.hpp"

namespace corvane::SecretsProviderFactory {

std::shared_ptr<SecretsProvider> make() { return make(keychain::systemKeychain()); }

std::shared_ptr<SecretsProvider> make(std::shared_ptr<keychain::Keychain> keychain) {
    if (auto directory = paths::environment(secretsDirectoryEnvVar)) {
        const auto trimmedDirectory = text::trimmed(*directory);
        if (!trimmedDirectory.empty())
            return std::make_shared<FileSecretsProvider>(paths::expandTilde(trimmedDirectory));
    }
    // A keychain service variable that is unset or blank keeps the default service.
    std::string service = defaultKeychainService;
    if (auto configured = paths::environment(keychainServiceEnvVar)) {
        auto trimmedService = text::trimmed(*configured);
        if (!trimmedService.empty()) service = std::move(trimmedService);
    }
    return std::make_shared<FallbackSecretsProvider>(
        std::make_shared<KeychainSecretsProvider>(service, std::move(keychain)), "keychain",
        std::make_shared<FileSecretsProvider>());
}

}  // namespace corvane::SecretsProviderFactory
