#pragma once
// The file-system side of `update`: finding the executable to replace, putting verified
// bytes in its place in one rename, and removing older versioned copies beside it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli::UpdateInstall {

// "Could not determine current binary path."
class CannotResolveInstallPath : public std::runtime_error {
public:
    CannotResolveInstallPath() : std::runtime_error("Could not determine current binary path.") {}
};

// The explicit path when it is not blank (used as given), else argument zero, looked up
// on PATH when it names no folder; made absolute, standardised, links resolved.
// Throws CannotResolveInstallPath.
std::filesystem::path resolveInstallPath(const std::optional<std::string>& explicitPath,
                                         const std::optional<std::string>& argumentZero);

// A failure while staging the verified bytes (reported as an integrity failure).
class StagingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A failure of the final rename (reported as an install failure).
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks the staged executable before it takes the install path's place; throws to refuse it.
using StagedCheck = std::function<void(const std::filesystem::path& staged)>;

// Writes the bytes to ".corvane-update-<UUID>" beside the install path (created
// exclusively, mode 0755, flushed), runs the check on it, renames it over the install path
// and flushes the folder. The staged file never outlives a failure; the old file stays until
// the rename. Throws StagingError, InstallError or what the check throws.
void installBytes(std::string_view bytes, const std::filesystem::path& installPath, const StagedCheck& check = {});

// The staged executable run with "--version" alone (empty environment, no input, at most
// stagedVersionTimeout) must print exactly the announced version, and, unless the user asked
// for that version, one newer than the running one: a signature covers the bytes, not the
// version the manifest claims for them. Throws StagingError.
inline constexpr std::chrono::seconds stagedVersionTimeout{10};
void verifyStagedVersion(const std::filesystem::path& staged, std::string_view announced, std::string_view running,
                         bool explicitlyRequested);

// Whether the whole name is "corvane-v" and dot-separated decimal groups.
bool isLegacyBinaryName(std::string_view name);
// Deletes the legacy copies in the folder except the active name; answers the deleted
// names sorted. Never fails; folders are never deleted.
std::vector<std::string> pruneLegacyBinaries(const std::filesystem::path& directory, std::string_view activeBinaryName);

}  // namespace corvane::cli::UpdateInstall
