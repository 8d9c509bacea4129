#pragma once
// The file-system side of `update`: finding the executable to replace, putting verified
// bytes in its place in one rename, and removing older versioned copies beside it.
#include <filesystem>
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

// Writes the bytes to ".corvane-update-<UUID>" beside the install path (created
// exclusively, mode 0755, flushed), renames it over the install path and flushes the
// folder. The staged file never outlives a failure; the old file stays until the rename.
// Throws StagingError or InstallError.
void installBytes(std::string_view bytes, const std::filesystem::path& installPath);

// Whether the whole name is "corvane-v" and dot-separated decimal groups.
bool isLegacyBinaryName(std::string_view name);
// Deletes the legacy copies in the folder except the active name; answers the deleted
// names sorted. Never fails; folders are never deleted.
std::vector<std::string> pruneLegacyBinaries(const std::filesystem::path& directory, std::string_view activeBinaryName);

}  // namespace corvane::cli::UpdateInstall
