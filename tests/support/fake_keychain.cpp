/*
 * An in-memory keychain behind one mutex, keyed by service and account, answering the keychain
 * interface with status codes. Each interface call counts toward calls(), while put and stored set
 * up and inspect items without counting. In every interface call an override status is checked
 * first, then unavailable; where presence and locked are both checked, a missing item answers
 * not-found even when locked.
 */
#include "support/fake_keychain.hpp"

namespace corvane::testing {

using namespace keychain;

void FakeKeychain::put(const std::string& service, const std::string& account, const std::string& data) {
    std::lock_guard guard(mutex_);
    items_[{service, account}] = data;
}

std::optional<std::string> FakeKeychain::stored(const std::string& service, const std::string& account) const {
    std::lock_guard guard(mutex_);
    auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

int FakeKeychain::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

ItemData FakeKeychain::copyData(const std::string& service, const std::string& account) {
    std::lock_guard guard(mutex_);
    ++calls_;
    if (copyStatus) return {*copyStatus, std::nullopt};
    // unavailable and readsUnanswered both answer not-found but fill ItemData's trailing fields,
    // which a plain miss leaves at their defaults, so a caller can tell the three apart.
    if (unavailable) return {statusItemNotFound, std::nullopt, false, true};
    if (readsUnanswered) return {statusItemNotFound, std::nullopt, false};
    auto found = items_.find({service, account});
    if (found == items_.end()) return {statusItemNotFound, std::nullopt};
    if (locked) return {statusInteractionNotAllowed, std::nullopt};
    return {statusSuccess, found->second};
}

std::int32_t FakeKeychain::findItem(const std::string& service, const std::string& account) {
    std::lock_guard guard(mutex_);
    ++calls_;
    if (findStatus) return *findStatus;
    // An unavailable keychain answers every lookup as not-found, whatever it holds.
    if (unavailable || !items_.count({service, account})) return statusItemNotFound;
    return locked ? statusInteractionNotAllowed : statusSuccess;
}

std::int32_t FakeKeychain::addItem(const std::string& service, const std::string& account, std::string_view data) {
    std::lock_guard guard(mutex_);
    ++calls_;
    if (addStatus) return *addStatus;
    // A write while unavailable fails with an authentication status rather than not-found; adding
    // does not check presence and overwrites an existing item.
    if (unavailable) return statusAuthFailed;
    if (locked) return statusInteractionNotAllowed;
    items_[{service, account}] = std::string(data);
    return statusSuccess;
}

std::int32_t FakeKeychain::deleteItems(const std::string& service, const std::string& account) {
    std::lock_guard guard(mutex_);
    ++calls_;
    if (deleteStatus) return *deleteStatus;
    // Deleting a missing item answers not-found before the lock is considered.
    if (unavailable) return statusItemNotFound;
    auto found = items_.find({service, account});
    if (found == items_.end()) return statusItemNotFound;
    if (locked) return statusInteractionNotAllowed;
    items_.erase(found);
    return statusSuccess;
}

AccountList FakeKeychain::listAccounts(const std::string& service) {
    std::lock_guard guard(mutex_);
    ++calls_;
    if (listStatus) return {*listStatus, {}};
    // Listing ignores locked and returns every account of the service.
    if (unavailable) return {statusItemNotFound, {}};
    AccountList result{statusSuccess, {}};
    for (const auto& [key, value] : items_)
        if (key.first == service) result.accounts.push_back(key.second);
    // An empty listing reports not-found, like an absent item; the map's ordering gives the
    // accounts sorted by name.
    if (result.accounts.empty()) result.status = statusItemNotFound;
    return result;
}

}  // namespace corvane::testing
