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
    // The primary must answer (or not be there at all) before the file is asked: a primary that
    // may hold the name fails the read, so no value is made to sit in the file beside its own.
    std::optional<std::string> getBeforeCreating(const std::string& key) override;
    bool exists(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> list() override;
    std::optional<std::filesystem::path> writeLockPath() const override { return fallback_->writeLockPath(); }

private:
    void record(std::optional<std::string> label);
    // The file's value for the name, recording "file" or nothing.
    std::optional<std::string> fromFile(const std::string& key);
    // Removes the name from the file; false when the file could not be read or written.
    bool cleanup(const std::string& key);

    std::shared_ptr<SecretsProvider> primary_;
    std::shared_ptr<FileSecretsProvider> fallback_;
    std::string primaryLabel_;
    mutable std::mutex lock_;
    std::optional<std::string> recordedBackendLabel_;
};

}  // namespace corvane
