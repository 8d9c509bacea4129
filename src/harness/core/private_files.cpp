/*
 * Creates folders and files readable only by their owner through raw POSIX calls, reporting each
 * failure as a std::system_error that names the path. createPrivateDirectories builds a chain of
 * folders top-down, makeTreePrivate tightens an existing tree's modes, and replaceAtomically swaps
 * a file's bytes through a uniquely named sibling.
 */
#include "harness/core/private_files.hpp"

#include "harness/core/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace wayloft::files {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void createPrivateDirectories(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // Walks upward from the folder, collecting each path that does not exist until an existing
    // ancestor is met; a relative path stops once its parent becomes empty.
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) fail("Not a folder:", at, ENOTDIR);
            break;
        }
        missing.push_back(at);
        // The root is its own parent, so the walk ends there even when nothing exists.
        if (at == at.parent_path()) break;
    }
    // Created outermost first, so each mkdir finds its parent already present.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // another process made it meanwhile
            fail("Unable to create folder", *it);
        }
        // The umask may have taken bits away; the mode is exact.
        ::chmod(it->c_str(), 0700);
    }
}

void makeTreePrivate(const std::filesystem::path& root) {
    auto restrict = [](const std::filesystem::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) fail("Unable to read", path);
        if (S_ISLNK(info.st_mode)) return;
        // For example a file of mode 0755 becomes 0700, and one of 0644 becomes 0600.
        const mode_t mode = S_ISDIR(info.st_mode) || (info.st_mode & 0111) != 0 ? 0700 : 0600;
        // chmod is called only when the permission bits differ from the target.
        if ((info.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
            fail("Unable to set the permissions of", path);
    };
    restrict(root);
    std::error_code error;
    // The iterator does not descend into linked folders, which matches restrict leaving links
    // alone.
    std::filesystem::recursive_directory_iterator entries(root, error);
    for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error))
        restrict(entries->path());
    if (error) fail("Unable to read", root, error.value());
}

void replaceAtomically(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temporary = file;
    // A random suffix keeps concurrent writers from colliding on the temporary name.
    temporary += ".tmp-" + Uuid::random().lower();
    // O_EXCL and O_NOFOLLOW refuse an existing file or link at the temporary path.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("Unable to write", file);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write returning zero bytes is handled as a failure too.
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail("Unable to write", file, error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("Unable to write", file, error);
    }
    // The temporary file sits in the same folder, so rename replaces the target in one step.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("Unable to replace", file, error);
    }
}

}  // namespace wayloft::files
