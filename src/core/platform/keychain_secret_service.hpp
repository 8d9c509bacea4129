#pragma once
// The keychain on the Secret Service (libsecret over the session bus).
//
// Items are matched by the attributes "service" and "account" alone, so other programs that
// follow the same rule find them. Nothing here unlocks a collection or shows a prompt, and each
// call waits a bounded time. While the service cannot be reached (no session bus, nobody owns
// the service, no answer in time) a call answers as if the keychain were empty: no item (marked
// as not answered, and as absent when there was no service to ask rather than one that did not
// answer), no accounts, a delete that succeeds, and an add that fails with statusAuthFailed. Such
// answers come at once for a short while; then the service is asked again.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "core/platform/keychain.hpp"

namespace corvane::keychain {

// When a service that did not answer is asked again.
class OutOfReach {
public:
    explicit OutOfReach(std::chrono::milliseconds retryAfter) : retryAfter_(retryAfter) {}
    // True while an earlier call found the service out of reach and the retry time has not come.
    bool backingOff() const;
    // `absent`: there was no service to ask, as opposed to one that did not answer.
    void failed(bool absent);
    void answered();
    // Whether the failure being backed off from found no service at all.
    bool absent() const { return absent_.load(); }

private:
    std::chrono::milliseconds retryAfter_;
    std::atomic<std::chrono::steady_clock::rep> retryAt_{0};
    std::atomic<bool> absent_{false};
};

class SecretServiceKeychain final : public Keychain {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{2000};
    // How long a service that did not answer is left alone before it is asked again.
    static constexpr std::chrono::milliseconds defaultRetryAfter{5000};

    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = defaultTimeout,
                                   std::chrono::milliseconds retryAfter = defaultRetryAfter);

    ItemData copyData(const std::string& service, const std::string& account) override;
    std::int32_t findItem(const std::string& service, const std::string& account) override;
    std::int32_t addItem(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t deleteItems(const std::string& service, const std::string& account) override;
    AccountList listAccounts(const std::string& service) override;

    // The session bus address from the environment, or the per-user socket; never an autolaunched bus.
    static std::optional<std::string> sessionBusAddress();

private:
    std::chrono::milliseconds timeout_;
    // While the service is out of reach, calls answer at once until this moment has passed
    // (steady clock ticks; 0: ask it).
    OutOfReach outOfReach_;
};

}  // namespace corvane::keychain
