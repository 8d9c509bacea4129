#pragma once
// A private session bus, optionally with a Secret Service (gnome-keyring) whose login
// collection is unlocked with a throw-away password. Everything lives under `directory`.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::testing {

class SecretServiceSession {
public:
    // The first program the session needs that is not installed, if any.
    static std::optional<std::string> missingProgram(bool withKeyring = true);

    // Throws when the bus or the service does not come up.
    SecretServiceSession(const std::filesystem::path& directory, bool withKeyring = true);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    const std::string& address() const { return address_; }
    // Locks the login collection (without a prompt; unlocking again would need one).
    void lockLoginCollection();
    // Writes or clears one item as another program does (secret-tool): empty, or why it failed.
    std::string storeItem(const std::string& service, const std::string& account, const std::string& value) const;
    std::string clearItem(const std::string& service, const std::string& account) const;
    // Stops the keyring daemon (SIGSTOP), so calls to the service hang, and lets it go on again.
    void pauseKeyring();
    void resumeKeyring();

private:
    std::string address_;
    int busPid_ = -1;
    int keyringPid_ = -1;
};

}  // namespace corvane::testing
