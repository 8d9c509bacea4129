/*
 * Answers the platform questions with POSIX calls and Linux's /proc, falling back to fixed
 * defaults rather than failing.
 */
#include "harness/core/platform.hpp"

#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace wayloft::platform {

std::filesystem::path userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report -1 for no limit, so 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    // With neither $HOME nor a password entry, the home is the root folder.
    return "/";
}

std::filesystem::path userTemporaryDirectory() {
    // A relative or empty TMPDIR such as "tmp" is ignored in favour of /tmp.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') return tmp;
    return "/tmp";
}

std::optional<std::filesystem::path> mainExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

bool tryLockExclusive(int fd) {
    int result;
    // An interrupted flock is retried; any other failure, including a held lock, gives false.
    do result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace wayloft::platform
