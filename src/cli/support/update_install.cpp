/*
 * Replaces the running executable during an update. resolveInstallPath finds the file to replace.
 * installBytes writes the new bytes to a staging file beside it, lets a StagedCheck such as
 * verifyStagedVersion inspect that file, then renames it into place. pruneLegacyBinaries removes
 * the versioned copies that isLegacyBinaryName recognises. Errors before the rename surface as
 * StagingError or the check's own exception and leave the old file untouched; only a failed rename
 * is an InstallError.
 */
#include "cli/support/update_install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/support/cli_update_manifest.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

namespace corvane::cli::UpdateInstall {
namespace {

constexpr std::string_view legacyPrefix = "corvane-v";

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link to a regular executable counts. access tests execute
    // permission for the real user.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> searchPath(const std::string& name) {
    const auto searchList = paths::environment("PATH");
    if (!searchList) return std::nullopt;
    std::string_view rest = *searchList;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Empty PATH entries are skipped rather than read as the current directory, and the first
        // executable match wins.
        if (directory.empty()) continue;
        const auto candidate = std::filesystem::path(directory) / name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// A version line is short; anything longer is not one.
constexpr std::size_t maxVersionOutputBytes = 256;

// What the executable printed, on one line and cut short, for the failure text.
std::string shownVersion(const std::string& reported) {
    constexpr std::size_t maxShownCharacters = 64;
    std::string shown = text::prefixCharacters(reported, maxShownCharacters);
    for (char& c : shown) {
        // Control characters become spaces, so a reported text containing newlines or escapes
        // stays on one line in the failure message.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    // A 70-character report shows its first 64 characters followed by "...'".
    return "'" + shown + (text::characterCount(reported) > maxShownCharacters ? "...'" : "'");
}

[[noreturn]] void failStaging(const std::string& what, int error) {
    throw StagingError(what + ": " + std::strerror(error));
}

}  // namespace

std::filesystem::path resolveInstallPath(const std::optional<std::string>& explicitPath,
                                         const std::optional<std::string>& argumentZero) {
    std::filesystem::path chosen;
    if (explicitPath && !text::isBlank(*explicitPath)) {
        chosen = *explicitPath;
    } else if (argumentZero && !argumentZero->empty()) {
        // A name containing a slash is used as a path, relative to the current directory when it
        // is not absolute. A bare name is looked up on PATH.
        if (argumentZero->find('/') != std::string::npos) {
            chosen = *argumentZero;
        } else if (auto found = searchPath(*argumentZero)) {
            chosen = *found;
        }
    }
    if (chosen.empty()) throw CannotResolveInstallPath();
    std::error_code error;
    // Lexically first (so ".." never walks out of a link), then the links of what exists.
    const auto absolute = std::filesystem::absolute(chosen, error);
    if (error) throw CannotResolveInstallPath();
    // Normalising first turns "bin/../corvane" into "corvane" even when bin is a link.
    // weakly_canonical then resolves links only for the parts of the path that exist.
    const auto resolved = std::filesystem::weakly_canonical(absolute.lexically_normal(), error);
    if (error || resolved.empty() || !resolved.has_filename()) throw CannotResolveInstallPath();
    return resolved;
}

void installBytes(std::string_view bytes, const std::filesystem::path& installPath, const StagedCheck& check) {
    const auto directory = installPath.parent_path();
    // The staging file sits in the install folder, so the later rename stays on one file system
    // and replaces the file in one step.
    const auto staged = directory / (".corvane-update-" + Uuid::random().upper());
    // O_EXCL and O_NOFOLLOW refuse an existing file or link at the staging name instead of writing
    // through it.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) failStaging("Could not create " + staged.string(), errno);
    // error keeps only the first failure, so a later close error never hides the error that caused
    // the unlink.
    int error = 0;
    try {
        files::writeAll(fd, bytes);
    } catch (const files::FileError& failure) {
        error = failure.errorNumber;
    }
    // The mode is set on the descriptor so the umask cannot take bits away.
    if (error == 0 && ::fchmod(fd, 0755) != 0) error = errno;
    // The data is flushed before the rename, so after a crash the new name cannot point at
    // unwritten contents.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(staged.c_str());
        failStaging("Could not write " + staged.string(), error);
    }
    if (check) {
        try {
            // The check sees the staged file already complete and executable. Any exception it
            // throws removes the file and then propagates unchanged.
            check(staged);
        } catch (...) {
            ::unlink(staged.c_str());
            throw;
        }
    }
    if (::rename(staged.c_str(), installPath.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(staged.c_str());
        throw InstallError(std::strerror(renameError));
    }
    // The new name is only durable once the folder is flushed; a failure here changes nothing.
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

void verifyStagedVersion(const std::filesystem::path& staged, std::string_view announced, std::string_view running,
                         bool explicitlyRequested) {
    child_process::Result result;
    try {
        result = child_process::run({.executable = staged,
                                     .arguments = {"--version"},
                                     .environment = std::vector<std::string>{},
                                     .output = child_process::Output::outputOnly,
                                     .timeout = stagedVersionTimeout,
                                     .input = child_process::Input::none,
                                     .outputLimit = maxVersionOutputBytes});
    } catch (const child_process::SpawnError& error) {
        throw StagingError("The downloaded executable could not be run: " + std::string(error.what()));
    }
    if (result.timedOut) throw StagingError("The downloaded executable did not report its version in time.");
    const std::string reported = text::trimmed(result.decodedOutput());
    if (!result.succeeded() || reported.empty()) {
        throw StagingError("The downloaded executable did not report its version.");
    }
    // Both sides are trimmed, so a trailing newline in the output or the manifest does not matter.
    // Any other difference refuses the file.
    if (reported != text::trimmedView(announced)) {
        throw StagingError("The downloaded executable reports version " + shownVersion(reported) +
                           ", not the announced " + std::string(announced) + ".");
    }
    // An older version asked for by name is a downgrade the user chose.
    if (explicitlyRequested) return;
    const auto reportedComponents = parseVersion(reported);
    const auto runningComponents = parseVersion(running);
    if (!reportedComponents || !runningComponents ||
        compareVersionComponents(*reportedComponents, *runningComponents) != VersionOrder::descending) {
        throw StagingError("The downloaded executable (version " + shownVersion(reported) +
                           ") is not newer than the running one (" + std::string(running) + ").");
    }
}

bool isLegacyBinaryName(std::string_view name) {
    if (!name.starts_with(legacyPrefix)) return false;
    std::string_view rest = name.substr(legacyPrefix.size());
    bool groupHasDigit = false;
    // groupHasDigit tracks whether the current group has a digit, so each dot needs a digit before
    // it and the name must end on one. "corvane-v1.2.3" passes, while "corvane-v1..2",
    // "corvane-v1.2." and "corvane-v" fail.
    for (const char c : rest) {
        if (c >= '0' && c <= '9') {
            groupHasDigit = true;
        } else if (c == '.' && groupHasDigit) {
            groupHasDigit = false;
        } else {
            return false;
        }
    }
    return groupHasDigit;
}

std::vector<std::string> pruneLegacyBinaries(const std::filesystem::path& directory, std::string_view activeBinaryName) {
    std::vector<std::string> removed;
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return removed;
    // All names are read and the listing is closed before any unlink, so no removal runs while
    // readdir is still walking the folder.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const auto& name : names) {
        if (name == activeBinaryName || !isLegacyBinaryName(name)) continue;
        // unlink, not a recursive removal: a folder of that name is not ours to delete.
        if (::unlink((directory / name).c_str()) == 0) removed.push_back(name);
    }
    // The names are sorted because readdir returns entries in no fixed order.
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace corvane::cli::UpdateInstall
