#pragma once
// Finds the local proxy's own client credential in the stores corvane writes. Read only: the
// harness never creates or changes it.
#include "harness/core/process_runner.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

struct CorvaneLocalCredential {
    CorvaneLocalCredential() = delete;

    static constexpr std::string_view secretKey = "LITELLM_MASTER_KEY";
    static constexpr std::string_view keychainService = "corvane";
    static constexpr std::string_view secretsDirectoryEnvironmentKey = "CORVANE_SECRETS_DIR";
    // The cap corvane writes and reads its "secrets.json" under: a file it wrote is always read here.
    static constexpr std::size_t maxSecretsFileBytes = 4 << 20;
    // Sent when no credential is found, so a proxy without authentication still gets a
    // well-formed request.
    static constexpr std::string_view enginePlaceholder = "corvane-local";
    static constexpr std::string_view claudeCodePlaceholder = "localproxy";

    enum class Source { secretsDirectory, keychain, secretsFile, unavailable };
    static std::string_view rawValue(Source source);
    static std::optional<Source> source(std::string_view rawValue);

    struct Resolution {
        std::optional<std::string> credential;  // never empty, never padded
        Source source = Source::unavailable;

        std::string value(std::string_view placeholder) const {
            return credential ? *credential : std::string(placeholder);
        }
        bool operator==(const Resolution&) const = default;
    };

    using KeychainLookup = std::function<std::optional<std::string>()>;

    // Never throws, never writes. Without a lookup the Secret Service is asked; without a
    // home the user's real home is used (not the harness home).
    static Resolution resolve(const Environment& environment, const KeychainLookup& keychainLookup = nullptr,
                              const std::optional<std::filesystem::path>& homeDirectory = std::nullopt);
};

// The harness process's own environment as a map.
Environment processEnvironment();

}  // namespace wayloft
