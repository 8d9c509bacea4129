/*
 * Gives the calling process a private user and mount namespace in which it is root, then mounts a
 * size-limited tmpfs there, so writes can fill a disk without touching the host's filesystems.
 */
#include "support/small_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace corvane::testing {

bool mountSmallTmpfs(const std::filesystem::path& folder, const std::string& size) {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto write = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    };
    // setgroups must be denied before an unprivileged process may write gid_map; each map makes id
    // 0 inside stand for the caller's own id, e.g. uid 1000 gives "0 1000 1".
    if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    // Makes every mount private first so the tmpfs does not propagate back to the parent
    // namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + size + ",mode=0700";
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace corvane::testing
