#pragma once
// The keychain on the Secret Service (libsecret over the session bus).
//
// Items are matched by the attributes "service" and "account" alone, so other programs that
// follow the same rule find them. Nothing here unlocks a collection or shows a prompt, and each
// call waits a bounded time. While the service cannot be reached (no session bus, nobody owns
// the service, no answer in time) a call answers as if the keychain were empty: no item, no
// accounts, a delete that succeeds, and an add that fails with statusAuthFailed.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "core/platform/keychain.hpp"

namespace corvane::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{2000};

    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = defaultTimeout);

    ItemData copyData(const std::string& service, const std::string& account) override;
    std::int32_t findItem(const std::string& service, const std::string& account) override;
    std::int32_t addItem(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t deleteItems(const std::string& service, const std::string& account) override;
    AccountList listAccounts(const std::string& service) override;

    // The session bus address from the environment, or the per-user socket; never an autolaunched bus.
    static std::optional<std::string> sessionBusAddress();

private:
    std::chrono::milliseconds timeout_;
    // Set once the service did not answer; later calls of this object then answer at once.
    std::atomic<bool> unreachable_{false};
};

}  // namespace corvane::keychain
