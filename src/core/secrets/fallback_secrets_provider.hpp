#pragma once
// The keychain first, the secrets file second. A credential lives in one of them: a successful
// keychain write removes any copy from the file. Remembers which backend answered last.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/secrets/file_secrets_provider.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane {

class FallbackSecretsProvider final : public SecretsProvider {
public:
    FallbackSecretsProvider(std::shared_ptr<SecretsProvider> primary, std::string primaryLabel,
                            std::shared_ptr<FileSecretsProvider> fallback);

    // "keychain", "file", "mixed", or none (nothing found, after a delete, nothing asked yet).
    std::optional<std::string> lastResolvedBackendLabel() const;
    const std::filesystem::path& fallbackFileURL() const { return fallback_->secretsFileURL(); }

    std::optional<std::string> get(const std::string& key) override;
    bool exists(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> list() override;
    std::optional<std::filesystem::path> writeLockPath() const override { return fallback_->writeLockPath(); }

private:
    void record(std::optional<std::string> label);
    // Removes the name from the file; false when the file could not be read or written.
    bool cleanup(const std::string& key);

    std::shared_ptr<SecretsProvider> primary_;
    std::shared_ptr<FileSecretsProvider> fallback_;
    std::string primaryLabel_;
    mutable std::mutex lock_;
    std::optional<std::string> recordedBackendLabel_;
};

}  // namespace corvane
