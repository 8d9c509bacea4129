/*
 * Stores each secret as a keychain item of one service, named by its key, and does all of its work
 * through the Keychain object given at construction. The three getters share read() and differ
 * only in how a lookup the keychain did not answer is treated: get() goes on to the returned
 * status, getBeforeCreating() throws unless the item is reported absent, and getAnswered() always
 * throws. set() deletes any existing item before adding, so the add replaces it.
 */
#include "core/secrets/keychain_secrets_provider.hpp"

#include "core/format/text.hpp"
#include "core/secrets/secrets_error.hpp"

namespace corvane {

using namespace keychain;

KeychainSecretsProvider::KeychainSecretsProvider(std::string service, std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

std::optional<std::string> KeychainSecretsProvider::get(const std::string& key) {
    return read(key, Unanswered::readsEmpty);
}

std::optional<std::string> KeychainSecretsProvider::getBeforeCreating(const std::string& key) {
    return read(key, Unanswered::failsUnlessAbsent);
}

std::optional<std::string> KeychainSecretsProvider::getAnswered(const std::string& key) {
    return read(key, Unanswered::fails);
}

// When an unanswered lookup is not thrown, the item's status decides the result, just as it does
// for an answered one.
std::optional<std::string> KeychainSecretsProvider::read(const std::string& key, Unanswered unanswered) {
    auto item = keychain_->copyData(service_, key);
    if (!item.answered) {
        const bool fails = unanswered == Unanswered::fails ||
                           (unanswered == Unanswered::failsUnlessAbsent && !item.absent);
        if (fails) throw SecretsError::keychainError(statusAuthFailed);
    }
    if (item.status == statusItemNotFound) return std::nullopt;
    // A success that carries no data is a failure too.
    if (item.status != statusSuccess || !item.data) throw SecretsError::keychainError(item.status);
    // Bytes that are not UTF-8 text are not one of our secrets.
    if (!text::isValidUtf8(*item.data)) return std::nullopt;
    return std::move(item.data);
}

bool KeychainSecretsProvider::exists(const std::string& key) {
    const auto status = keychain_->findItem(service_, key);
    // An item that would need the user to read it still exists.
    if (status == statusSuccess || status == statusInteractionNotAllowed || status == statusAuthFailed) return true;
    if (status == statusItemNotFound) return false;
    throw SecretsError::keychainError(status);
}

void KeychainSecretsProvider::set(const std::string& key, const std::string& value) {
    if (!text::isValidUtf8(value)) throw SecretsError::encodingFailed();
    // Deleting first turns the add into a replacement.
    try {
        remove(key);
    } catch (const SecretsError&) {
        // The add below reports whether the name could be written.
    }
    const auto status = keychain_->addItem(service_, key, value);
    if (status != statusSuccess) throw SecretsError::keychainError(status);
}

void KeychainSecretsProvider::remove(const std::string& key) {
    const auto status = keychain_->deleteItems(service_, key);
    // A name that was never stored is no error, as the base contract requires.
    if (status != statusSuccess && status != statusItemNotFound) throw SecretsError::keychainError(status);
}

std::vector<std::string> KeychainSecretsProvider::list() {
    auto accounts = keychain_->listAccounts(service_);
    // A service with no items lists as empty.
    if (accounts.status == statusItemNotFound) return {};
    if (accounts.status != statusSuccess) throw SecretsError::keychainError(accounts.status);
    return std::move(accounts.accounts);
}

}  // namespace corvane
