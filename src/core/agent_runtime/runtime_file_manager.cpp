/*
 * Implements the overridable file checks and the move with POSIX calls; standard() hands out one
 * shared default instance.
 */
#include "core/agent_runtime/runtime_file_manager.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/files.hpp"

namespace corvane {

bool RuntimeFileManager::exists(const std::filesystem::path& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// lstat does not follow the final link, so a dangling symbolic link still counts as occupying the
// path.
bool RuntimeFileManager::isOccupied(const std::filesystem::path& path) const {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool RuntimeFileManager::isExecutableFile(const std::filesystem::path& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void RuntimeFileManager::moveItem(const std::filesystem::path& from, const std::filesystem::path& to) const {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // errno is saved first because the string building below may overwrite it.
        const int error = errno;
        throw files::FileError("Could not move " + from.string() + " to " + to.string() + ": " +
                                   std::strerror(error) + ".",
                               error);
    }
}

// A function-local static, built once on first use, even with concurrent callers.
const RuntimeFileManager& RuntimeFileManager::standard() {
    static const RuntimeFileManager manager;
    return manager;
}

}  // namespace corvane
