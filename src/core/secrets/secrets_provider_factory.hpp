#pragma once
#include <memory>

#include "core/platform/keychain.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::SecretsProviderFactory {

inline constexpr const char* secretsDirectoryEnvVar = "CORVANE_SECRETS_DIR";
inline constexpr const char* keychainServiceEnvVar = "CORVANE_KEYCHAIN_SERVICE";
inline constexpr const char* defaultKeychainService = "corvane";

// A new store on every call; touches neither the keychain nor the file system.
// CORVANE_SECRETS_DIR (not blank) selects a file-only store in that folder; otherwise the
// keychain (service CORVANE_KEYCHAIN_SERVICE or "corvane") with the configuration folder's file behind it.
std::shared_ptr<SecretsProvider> make();
// The same, on a given keychain.
std::shared_ptr<SecretsProvider> make(std::shared_ptr<keychain::Keychain> keychain);

}  // namespace corvane::SecretsProviderFactory
