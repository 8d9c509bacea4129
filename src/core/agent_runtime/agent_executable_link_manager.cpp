/*
 * Keeps the launcher and command-line symbolic links in binDirectory. linkStatus reads a link and
 * compares its resolved, standardised target with the expected source. installLink creates each
 * link under a hidden temporary name and then moves it over the destination. Both sides of every
 * comparison go through standardized, so relative link contents and trailing slashes still match.
 */
#include "core/agent_runtime/agent_executable_link_manager.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "core/agent_runtime/agent_runtime_status.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The error from fs::absolute is ignored, and the path is normalised lexically. For example,
// "/a/./b/../c/" becomes "/a/c".
fs::path AgentExecutableLinkManager::standardized(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ignored);
    fs::path normal = absolute.lexically_normal();
    // "/a/b/" standardises to "/a/b".
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

AgentExecutableLinkManager::LinkStatus AgentExecutableLinkManager::launcherStatus(const fs::path& expectedSource) const {
    return linkStatus(launcherURL(), expectedSource);
}

AgentExecutableLinkManager::LinkStatus AgentExecutableLinkManager::linkStatus(const fs::path& link,
                                                                              const fs::path& expectedSource) const {
    std::error_code error;
    // Any read failure, such as no file, a regular file or no permission, is reported as missing.
    const fs::path content = fs::read_symlink(link, error);
    if (error) return LinkStatus::missing();
    // Relative link contents are resolved against the link's own directory. For example, the link
    // "/x/bin/corvane" containing "../app/c" resolves to "/x/app/c".
    const fs::path resolved = standardized(content.is_absolute() ? content : link.parent_path() / content);
    if (resolved == standardized(expectedSource)) return LinkStatus::ready();
    return LinkStatus::staleTarget(resolved.string());
}

void AgentExecutableLinkManager::install(const fs::path& launcherSource, const fs::path& cliSource) const {
    installLink(launcherSource, launcherURL());
    installLink(cliSource, cliURL());
}

void AgentExecutableLinkManager::installLink(const fs::path& source, const fs::path& destination) const {
    if (!RuntimeFileManager::standard().isExecutableFile(source))
        throw AgentRuntimeManagerError::installedRuntimeInvalid("Executable source is missing at " + source.string() +
                                                                ".");
    const fs::path target = standardized(source);
    // Deleting the destination would delete the program the link is meant to reach.
    std::error_code ignored;
    const bool destinationIsLink = fs::is_symlink(fs::symlink_status(destination, ignored));
    // Two checks run here. The first compares the standardised paths lexically. The second, used
    // only when the destination is not itself a link, asks whether both paths name the same file,
    // which catches hard links and routes through other directories.
    if (target == standardized(destination) || (!destinationIsLink && fs::equivalent(destination, source, ignored)))
        throw AgentRuntimeManagerError::installedRuntimeInvalid("Executable source is the link destination at " +
                                                                destination.string() + ".");

    files::createPrivateDirectories(binDirectory);
    const fs::path temporary =
        binDirectory / ("." + destination.filename().string() + "-" + Uuid::random().upper());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        const int error = errno;
        throw files::FileError("Could not create the link " + temporary.string() + ": " + std::strerror(error) + ".",
                               error);
    }
    // Whatever occupies the destination, a directory included, is removed before the move. For a
    // short moment the destination does not exist.
    if (RuntimeFileManager::standard().isOccupied(destination)) fs::remove_all(destination);
    RuntimeFileManager::standard().moveItem(temporary, destination);
}

void AgentExecutableLinkManager::remove(const RuntimeFileManager& fileManager) const {
    for (const auto& link : {launcherURL(), cliURL()}) {
        // isOccupied decides, so a dangling link is removed too.
        if (fileManager.isOccupied(link)) fs::remove_all(link);
    }
}

}  // namespace corvane
