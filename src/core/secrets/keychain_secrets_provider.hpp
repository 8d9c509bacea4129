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
    // A keychain that was there but did not answer fails (statusAuthFailed) instead of reading as
    // empty; with no keychain at all there is nothing it holds.
    std::optional<std::string> getBeforeCreating(const std::string& key) override;
    // As get(), for a holder of a value asking whether it is still the stored one: any keychain
    // that could not be asked, or none at all, fails (statusAuthFailed) instead of reading as empty.
    std::optional<std::string> getAnswered(const std::string& key);
    bool exists(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> list() override;

private:
    // What a read that could not ask the keychain gives: a stand-in empty answer, none only when
    // there is no keychain, or a failure.
    enum class Unanswered { readsEmpty, failsUnlessAbsent, fails };
    std::optional<std::string> read(const std::string& key, Unanswered unanswered);

    std::string service_;
    std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace corvane
