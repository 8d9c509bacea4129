#pragma once
// Secrets as keychain items of one service, one item per name.
#include <memory>
#include <string>

#include "core/platform/keychain.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane {

class KeychainSecretsProvider final : public SecretsProvider {
public:
    explicit KeychainSecretsProvider(std::string service,
                                     std::shared_ptr<keychain::Keychain> keychain = keychain::systemKeychain());

    const std::string& service() const { return service_; }

    std::optional<std::string> get(const std::string& key) override;
    // As get(), for a caller that makes the item when it is missing: a keychain that could not be
    // asked fails (statusAuthFailed) instead of reading as empty, so nothing is made over an item
    // that exists.
    std::optional<std::string> getAnswered(const std::string& key);
    bool exists(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> list() override;

private:
    std::optional<std::string> read(const std::string& key, bool mustBeAnswered);

    std::string service_;
    std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace corvane
