#include "core/secrets/local_proxy_credential.hpp"

#include <boost/json/object.hpp>
#include <memory>

#include "core/format/base64.hpp"
#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/secrets/secret_key.hpp"
#include "core/secrets/secrets_write_lock.hpp"

namespace corvane::LocalProxyCredential {

namespace {

// A store that cannot say whether it holds one fails here: a second credential made beside the
// stored one would lock out every client that has the first.
std::optional<std::string> storedCredential(SecretsProvider& store) {
    auto value = store.getBeforeCreating(SecretKey::masterKey);
    if (!value) return std::nullopt;
    auto trimmedValue = text::trimmed(*value);
    if (trimmedValue.empty()) return std::nullopt;
    return trimmedValue;
}

std::string generate() {
    return std::string(generatedPrefix) + base64::encodeUrlSafeNoPadding(secureRandomBytes(randomByteCount));
}

}  // namespace

bool requiresAuthentication(bool explicitlyRequired, const std::optional<std::string>& upstreamAPIKey) {
    if (explicitlyRequired) return true;
    return upstreamAPIKey && !text::isBlank(*upstreamAPIKey);
}

std::string resolveOrCreate(SecretsProvider& store) {
    if (auto existing = storedCredential(store)) return *existing;
    // Another process may be creating it right now: decide under the writers' lock, held
    // across the write, so that every process ends with the same credential.
    std::unique_ptr<SecretsWriteLock> lock;
    if (auto lockPath = store.writeLockPath()) lock = std::make_unique<SecretsWriteLock>(*lockPath);
    if (auto existing = storedCredential(store)) return *existing;
    auto credential = generate();
    store.set(SecretKey::masterKey, credential);
    return credential;
}

std::string resolveForClient(std::optional<bool> authenticationRequired, SecretsProvider& store) {
    if (authenticationRequired == false) return std::string(unauthenticatedClientToken);
    return resolveOrCreate(store);
}

std::optional<std::string> updatingManagedXcodeSettings(std::string_view settings, const std::string& credential) {
    auto document = json::parse(settings);
    if (!document.is_object()) return std::nullopt;
    auto& root = document.get_object();
    auto* env = root.if_contains("env");
    if (!env || !env->is_object()) return std::nullopt;
    auto& envObject = env->get_object();
    if (auto* token = envObject.if_contains("ANTHROPIC_AUTH_TOKEN"); token && token->is_string() &&
                                                                     token->get_string() == credential)
        return std::nullopt;
    envObject["ANTHROPIC_AUTH_TOKEN"] = credential;
    json::WriteOptions options;
    options.pretty = true;
    options.sortedKeys = true;
    return json::write(document, options);
}

}  // namespace corvane::LocalProxyCredential
