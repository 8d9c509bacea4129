/*
 * Resolves the local proxy's client credential from a fixed order of stores and reports which
 * store answered. resolve first looks at CORVANE_SECRETS_DIR, and when it names a folder only that
 * folder's secrets.json counts; the result is tagged secretsDirectory even when nothing is found
 * there. Otherwise the Secret Service (or an injected lookup) is asked, then secrets.json in
 * corvane's default config folder. rawValue and source convert a Source to and from its fixed
 * text, and processEnvironment turns the process's environ into the Environment map the resolver
 * reads.
 */
#include "harness/core/proxy_client/local_credential.hpp"

#include "harness/core/any_json.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/platform.hpp"
#include "harness/core/proxy_client/secret_service_reader.hpp"
#include "harness/core/unicode.hpp"

extern char** environ;

namespace wayloft {
namespace {

// An absent variable gives nullopt while a set but empty one gives an empty string; callers trim
// and treat both blank and absent as unset.
std::optional<std::string> variable(const Environment& environment, std::string_view name) {
    auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Only a lone "~" or a leading "~/" is expanded, so with home /home/a "~/sec" becomes /home/a/sec
// while "~other/sec" stays as given.
std::filesystem::path expandTilde(const std::string& path, const std::filesystem::path& home) {
    if (path == "~") return home;
    if (path.starts_with("~/")) return home / path.substr(2);
    return path;
}

// The credential in "<directory>/secrets.json": an object whose members are all texts.
std::optional<std::string> credentialInSecretsFile(const std::filesystem::path& directory) {
    std::string bytes;
    // Any FileReadError, such as a missing file, simply means no credential.
    try {
        bytes = files::readFile(directory / "secrets.json", CorvaneLocalCredential::maxSecretsFileBytes);
    } catch (const files::FileReadError&) {
        return std::nullopt;
    }
    AnyJSON document;
    try {
        document = AnyJSON::decode(bytes);
    } catch (const AnyJSONDecodingError&) {
        return std::nullopt;
    }
    const AnyJSON::Object* members = document.objectValue();
    if (!members) return std::nullopt;
    // A single member that is not text rejects the whole file, so
    // {"LITELLM_MASTER_KEY":"k","port":4000} yields nothing.
    for (const auto& [name, value] : *members)
        if (!value.stringValue()) return std::nullopt;
    auto found = members->find(CorvaneLocalCredential::secretKey);
    if (found == members->end()) return std::nullopt;
    // Padding is trimmed and an all-blank value counts as missing, which keeps Resolution's
    // never-empty, never-padded rule.
    std::string credential = unicode::trimmedWhitespace(*found->second.stringValue());
    if (credential.empty()) return std::nullopt;
    return credential;
}

std::optional<std::filesystem::path> overrideSecretsDirectory(const Environment& environment,
                                                              const std::filesystem::path& home) {
    auto value = variable(environment, CorvaneLocalCredential::secretsDirectoryEnvironmentKey);
    if (!value) return std::nullopt;
    std::string trimmed = unicode::trimmedWhitespace(*value);
    // A blank override counts as unset, so resolution goes on to the keychain and the default
    // folder.
    if (trimmed.empty()) return std::nullopt;
    return expandTilde(trimmed, home);
}

// The folder corvane itself uses: a usable XDG_CONFIG_HOME (trimmed, "~" expanded, absolute)
// or ~/.config, with "corvane" inside.
std::filesystem::path defaultSecretsDirectory(const Environment& environment, const std::filesystem::path& home) {
    if (auto value = variable(environment, "XDG_CONFIG_HOME")) {
        std::string trimmed = unicode::trimmedWhitespace(*value);
        if (!trimmed.empty()) {
            std::filesystem::path base = expandTilde(trimmed, home);
            if (base.is_absolute()) return base / "corvane";
        }
    }
    return home / ".config" / "corvane";
}

// Uses the reader's default timeout, so a service that does not answer costs at most that bound.
std::optional<std::string> keychainCredential() {
    return secret_service::password(std::string(CorvaneLocalCredential::keychainService),
                                    std::string(CorvaneLocalCredential::secretKey));
}

}  // namespace

std::string_view CorvaneLocalCredential::rawValue(Source source) {
    switch (source) {
        case Source::secretsDirectory: return "secrets_directory";
        case Source::keychain: return "keychain";
        case Source::secretsFile: return "secrets_file";
        case Source::unavailable: return "unavailable";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer.
    return "unavailable";
}

std::optional<CorvaneLocalCredential::Source> CorvaneLocalCredential::source(std::string_view rawValue) {
    // Matching against every rawValue keeps the two conversions inverse; unknown text yields
    // nullopt.
    for (Source candidate : {Source::secretsDirectory, Source::keychain, Source::secretsFile, Source::unavailable})
        if (CorvaneLocalCredential::rawValue(candidate) == rawValue) return candidate;
    return std::nullopt;
}

CorvaneLocalCredential::Resolution CorvaneLocalCredential::resolve(const Environment& environment,
                                                                   const KeychainLookup& keychainLookup,
                                                                   const std::optional<std::filesystem::path>& homeDirectory) {
    const std::filesystem::path home = homeDirectory ? *homeDirectory : platform::userHomeDirectory();
    // With the override only its file counts, credential or not.
    if (auto directory = overrideSecretsDirectory(environment, home)) {
        std::optional<std::string> credential;
        // credentialInSecretsFile already turns read and decode errors into nothing; this catch
        // takes any other std::exception it lets through.
        try {
            credential = credentialInSecretsFile(*directory);
        } catch (const std::exception&) {
            // Unreadable in any way: no credential.
        }
        return {std::move(credential), Source::secretsDirectory};
    }
    try {
        // An injected lookup replaces the Secret Service query entirely.
        std::optional<std::string> fromKeychain = keychainLookup ? keychainLookup() : keychainCredential();
        if (fromKeychain) {
            std::string trimmed = unicode::trimmedWhitespace(*fromKeychain);
            // A keychain entry that is blank after trimming does not end the search; the secrets
            // file is still tried.
            if (!trimmed.empty()) return {std::move(trimmed), Source::keychain};
        }

        if (auto credential = credentialInSecretsFile(defaultSecretsDirectory(environment, home)))
            return {std::move(credential), Source::secretsFile};
    } catch (const std::exception&) {
        // A lookup that fails in any way finds nothing; the callers fall back to placeholders.
    }
    return {std::nullopt, Source::unavailable};
}

Environment processEnvironment() {
    Environment environment;
    // Both a null environ and its null terminator end the loop.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // Entries without "=" are skipped, and the name ends at the first "=", so "A=b=c" maps A
        // to "b=c".
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace keeps the first entry when a name repeats.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

}  // namespace wayloft
