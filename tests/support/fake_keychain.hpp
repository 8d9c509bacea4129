#pragma once
// An in-memory keychain that can fail the way the Secret Service layer does.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/keychain.hpp"

namespace corvane::testing {

class FakeKeychain final : public keychain::Keychain {
public:
    // Answers like a session without a Secret Service: nothing found (absent), add fails.
    bool unavailable = false;
    // Only reads stand in for an empty keychain: a service that is there did not answer them.
    bool readsUnanswered = false;
    // Items exist but cannot be read, written or deleted without the user.
    bool locked = false;
    // A status every call of that kind answers instead of doing its work.
    std::optional<std::int32_t> copyStatus, findStatus, addStatus, deleteStatus, listStatus;

    void put(const std::string& service, const std::string& account, const std::string& data);
    std::optional<std::string> stored(const std::string& service, const std::string& account) const;
    int calls() const;

    keychain::ItemData copyData(const std::string& service, const std::string& account) override;
    std::int32_t findItem(const std::string& service, const std::string& account) override;
    std::int32_t addItem(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t deleteItems(const std::string& service, const std::string& account) override;
    keychain::AccountList listAccounts(const std::string& service) override;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    int calls_ = 0;
};

}  // namespace corvane::testing
