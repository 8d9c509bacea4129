#pragma once
// The input/output log key: 32 random bytes kept only in the keychain (account
// "INPUT_OUTPUT_LOGGING_KEY", value Base64). Never written to a file: without a
// reachable Secret Service there is no key and logging stays off.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/keychain.hpp"

namespace corvane::InputOutputLogKeyProvider {

inline constexpr std::string_view keychainAccount = "INPUT_OUTPUT_LOGGING_KEY";
inline constexpr std::string_view keyLockFileName = "input-output-logging-key.lock";

// CORVANE_KEYCHAIN_SERVICE trimmed, or "corvane" when missing or blank.
std::string keychainServiceName(const std::map<std::string, std::string>& environment);
std::string keychainServiceName();

// The stored key, or none. Throws SecretsError when the keychain fails and
// InputOutputLogStoreError(invalidEncryptionKey) for a stored value that is not Base64 of 32 bytes.
std::optional<std::string> loadExisting(const std::shared_ptr<keychain::Keychain>& keychain);
// As loadExisting, but a keychain that could not be asked fails with SecretsError instead of
// reading as no key: for a holder of a key asking whether it is still the stored one.
std::optional<std::string> loadAnswered(const std::shared_ptr<keychain::Keychain>& keychain);
// The stored key, or a new one stored first. Creation holds an flock on
// "input-output-logging-key.lock" in `lockDirectory` and reads again after locking, so two
// processes never end with two keys. An invalid stored value is never replaced, and neither is
// one the keychain could not be asked about: that fails with SecretsError.
std::string loadOrCreate(const std::shared_ptr<keychain::Keychain>& keychain, const std::filesystem::path& lockDirectory);

}  // namespace corvane::InputOutputLogKeyProvider
