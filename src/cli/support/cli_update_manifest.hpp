#pragma once
// The maker's list of command-line releases ("corvane-versions.json"), the lookup of one
// release in it, and the version texts and ordering `update` applies.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

struct CLIUpdateRelease {
    std::string version;
    std::string sha256CLI;       // "sha256_cli"; missing or null reads as empty
    std::string edSignatureCLI;  // "ed_signature_cli"; missing or null reads as empty
    bool operator==(const CLIUpdateRelease&) const = default;
};

class CLIUpdateSupportError : public std::runtime_error {
public:
    enum class Kind { versionMissing, integrityMetadataMissing, emptyDownload };

    static CLIUpdateSupportError versionMissing(const std::string& version);
    static CLIUpdateSupportError integrityMetadataMissing(const std::string& version);
    static CLIUpdateSupportError emptyDownload();

    Kind kind;
    bool operator==(const CLIUpdateSupportError& other) const {
        return kind == other.kind && std::string_view(what()) == other.what();
    }

private:
    CLIUpdateSupportError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
};

// A document that is not JSON or does not have the manifest's shape.
class ManifestDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CLIUpdateManifest {
    std::string latest;
    std::vector<CLIUpdateRelease> versions;

    // Throws ManifestDecodingError. Members not named here are ignored.
    static CLIUpdateManifest decode(std::string_view text);

    // The first entry whose version equals `version` as text. Throws CLIUpdateSupportError.
    const CLIUpdateRelease& release(std::string_view version) const;
};

// "1.21.0-beta.2" -> {1, 21, 0}; nullopt for a text that is not a dotted list of integers.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

enum class VersionOrder { ascending, same, descending };
// Missing components count as 0, so 1.20 and 1.20.0 are the same.
VersionOrder compareVersionComponents(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

}  // namespace corvane::cli
