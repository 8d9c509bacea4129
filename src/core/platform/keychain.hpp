#pragma once
// The system keychain seen as generic-password items keyed by (service, account).
// Every answer carries a Keychain status so the stores can treat all backends alike.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::keychain {

inline constexpr std::int32_t statusSuccess = 0;
inline constexpr std::int32_t statusItemNotFound = -25300;
inline constexpr std::int32_t statusInteractionNotAllowed = -25308;
inline constexpr std::int32_t statusAuthFailed = -25293;

struct ItemData {
    std::int32_t status = statusItemNotFound;
    std::optional<std::string> data;  // present only with statusSuccess
    // False when the keychain could not be asked and the answer only stands in for an empty one:
    // "not found" then does not mean that no item exists.
    bool answered = true;
    // With `answered` false: there was no keychain to ask (no session bus, no Secret Service on
    // it), so it holds nothing that can be read or written now. False when one was there but did
    // not answer in time or failed mid-call: it may hold the item.
    bool absent = false;
};

struct AccountList {
    std::int32_t status = statusItemNotFound;
    std::vector<std::string> accounts;
};

// Implementations never unlock anything and never show a prompt.
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual ItemData copyData(const std::string& service, const std::string& account) = 0;
    // Whether an item exists, without reading its secret (a locked item answers interaction-not-allowed).
    virtual std::int32_t findItem(const std::string& service, const std::string& account) = 0;
    virtual std::int32_t addItem(const std::string& service, const std::string& account, std::string_view data) = 0;
    // Removes every item of the account; none is not an error of this call's caller (item-not-found).
    virtual std::int32_t deleteItems(const std::string& service, const std::string& account) = 0;
    virtual AccountList listAccounts(const std::string& service) = 0;
};

// The Secret Service of the session bus (see keychain_secret_service.hpp).
std::shared_ptr<Keychain> systemKeychain();

}  // namespace corvane::keychain
