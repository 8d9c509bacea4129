/*
 * Loads the input/output log key from the keychain, or makes and stores one when none is there.
 * Each read goes through readKey, which builds a KeychainSecretsProvider for the service name
 * taken from the environment. It reads the fixed account with one of the provider's getters and
 * Base64-decodes the value, rejecting any value that does not decode to keyBytes bytes.
 * loadOrCreate reads once, takes a file lock in lockDirectory, and reads again before storing
 * fresh random bytes, so processes racing to create a key settle on the first one stored.
 */
#include "core/records/input_output_log_key_provider.hpp"

#include "core/format/base64.hpp"
#include "core/format/digest.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/secrets/keychain_secrets_provider.hpp"
#include "core/secrets/secrets_error.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::InputOutputLogKeyProvider {

namespace {

// A present value counts only if something is left after trimming: " work " gives "work", while "
// " falls back to the default service just as a missing value does.
std::string serviceFrom(const std::optional<std::string>& value) {
    if (value) {
        auto trimmedValue = text::trimmed(*value);
        if (!trimmedValue.empty()) return trimmedValue;
    }
    return SecretsProviderFactory::defaultKeychainService;
}

using Read = std::optional<std::string> (KeychainSecretsProvider::*)(const std::string&);

// An empty keychain gives none, but a stored value that is not Base64 or is not exactly keyBytes
// long throws. A damaged key is therefore never mistaken for a missing one, and loadOrCreate never
// writes over it.
std::optional<std::string> readKey(const std::shared_ptr<keychain::Keychain>& keychain, Read read) {
    // The keychain alone, never the store with its file fallback.
    KeychainSecretsProvider provider(keychainServiceName(), keychain);
    const auto stored = (provider.*read)(std::string(keychainAccount));
    if (!stored) return std::nullopt;
    auto key = base64::decode(*stored);
    if (!key || key->size() != InputOutputLogStore::keyBytes)
        throw InputOutputLogStoreError(InputOutputLogStoreError::Code::invalidEncryptionKey);
    return key;
}

}  // namespace

std::string keychainServiceName(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(SecretsProviderFactory::keychainServiceEnvVar);
    // A missing variable is passed on as nullopt, so it takes the same fallback as a blank one.
    return serviceFrom(found == environment.end() ? std::nullopt : std::optional<std::string>(found->second));
}

// Same rule as the overload above, but reads the process environment instead of a given map.
std::string keychainServiceName() { return serviceFrom(paths::environment(SecretsProviderFactory::keychainServiceEnvVar)); }

std::optional<std::string> loadExisting(const std::shared_ptr<keychain::Keychain>& keychain) {
    return readKey(keychain, &KeychainSecretsProvider::get);
}

std::optional<std::string> loadAnswered(const std::shared_ptr<keychain::Keychain>& keychain) {
    return readKey(keychain, &KeychainSecretsProvider::getAnswered);
}

std::string loadOrCreate(const std::shared_ptr<keychain::Keychain>& keychain, const std::filesystem::path& lockDirectory) {
    // A keychain that did not answer may hold a key: none is made over it.
    if (auto key = readKey(keychain, &KeychainSecretsProvider::getBeforeCreating)) return *key;
    // The lock file's directory has to exist before FileLock can open a file in it.
    files::createPrivateDirectories(lockDirectory);
    files::FileLock lock(lockDirectory / keyLockFileName);
    // Another process may have stored a key while we waited for the lock.
    if (auto key = readKey(keychain, &KeychainSecretsProvider::getBeforeCreating)) return *key;
    // Holds the raw random bytes: the keychain gets them Base64-encoded, and the caller gets them
    // as they are.
    std::string key;
    try {
        key = secureRandomBytes(InputOutputLogStore::keyBytes);
    } catch (const std::exception&) {
        throw SecretsError::fileError("The secure random source failed; no input/output log key was made.");
    }
    // This runs while the lock is still held, since the lock lives until return, so a process
    // waiting on the lock finds this key on its second read.
    KeychainSecretsProvider(keychainServiceName(), keychain).set(std::string(keychainAccount), base64::encode(key));
    return key;
}

}  // namespace corvane::InputOutputLogKeyProvider
