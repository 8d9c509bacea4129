#pragma once
// Secrets in one JSON object of name -> value in "secrets.json" (0600, folder 0700).
// Writers hold the cross-process lock; readers take none, so a read-only folder still reads.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/secrets/secrets_provider.hpp"

namespace corvane {

// The file holds something other than a JSON object of strings.
class SecretsFileDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileSecretsProvider final : public SecretsProvider {
public:
    static constexpr const char* fileName = "secrets.json";
    static constexpr const char* lockFileName = "secrets.json.lock";
    // A secrets file larger than this is refused rather than read, so no write makes one larger.
    // wlft reads the same file under the same cap.
    static constexpr std::size_t maxFileBytes = 4 << 20;

    // Without a directory: the configuration directory.
    explicit FileSecretsProvider(std::optional<std::filesystem::path> directory = std::nullopt);
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& secretsFileURL() const { return filePath_; }

    std::optional<std::string> get(const std::string& key) override;
    // A value that would take the file past maxFileBytes is refused (SecretsError), the file untouched.
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> list() override;
    std::optional<std::filesystem::path> writeLockPath() const override;

    using Contents = std::map<std::string, std::string>;
    // No file: empty. Unreadable: files::FileError. Not an object of strings: SecretsFileDecodingError.
    Contents read() const;

private:
    void save(const Contents& contents) const;
    std::filesystem::path filePath_;
};

}  // namespace corvane
