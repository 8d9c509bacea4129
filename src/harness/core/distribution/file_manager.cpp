/*
 * Implements `WayloftFileManager` directly on POSIX calls and turns each failure into a
 * `WayloftFileError` carrying errno. Reads use stat, lstat, readlink and opendir. Whether links
 * are followed differs by method: `fileExists` and `isExecutableFile` follow them, while
 * `itemType` and `permissions` do not. Writes go through `Descriptor`, which closes its descriptor
 * on every exit path, and through `writeAll`, which copes with partial writes. `writeAtomically`
 * fills a hidden, uniquely named temporary file beside the target, syncs and closes it, and only
 * then renames it into place.
 */
#include "harness/core/distribution/file_manager.hpp"

#include "harness/core/file_reader.hpp"
#include "harness/core/uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wayloft {
namespace {

// Owns one file descriptor and closes it on destruction. A negative descriptor is never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result, so that a failed close is not lost.
    int release() {
        int result = ::close(fd_);
        // Marking the descriptor closed stops the destructor from closing it a second time.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// `write` may accept fewer bytes than asked, so the loop goes on from where it stopped. For
// example, with 10 bytes, a return of 4 leaves 6. EINTR retries without progress.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw WayloftFileError("Could not write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// lstat means a symbolic link is unlinked itself, never followed into. A missing path throws.
void removeTree(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw WayloftFileError("Could not remove", path, errno);
    if (S_ISDIR(info.st_mode)) {
        DIR* directory = ::opendir(path.c_str());
        if (!directory) throw WayloftFileError("Could not list", path, errno);
        // Names are gathered and the stream closed before recursing, so only one directory stream
        // is open at a time however deep the tree.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(directory)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(directory);
        for (const auto& name : names) removeTree(path / name);
        if (::rmdir(path.c_str()) != 0) throw WayloftFileError("Could not remove", path, errno);
    } else if (::unlink(path.c_str()) != 0) {
        throw WayloftFileError("Could not remove", path, errno);
    }
}

}  // namespace

WayloftFileError::WayloftFileError(std::string_view what, const std::filesystem::path& path, int error)
    : std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(error)), code_(error) {}

std::shared_ptr<WayloftFileManager> WayloftFileManager::standard() {
    // One instance is created on first use and shared by every caller.
    static const auto manager = std::make_shared<WayloftFileManager>();
    return manager;
}

bool WayloftFileManager::fileExists(const std::filesystem::path& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be cut
// short. The buffer is then doubled (256, 512, …) and the read repeated.
std::optional<std::string> WayloftFileManager::destinationOfSymbolicLink(const std::filesystem::path& path) const {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

WayloftFileManager::ItemType WayloftFileManager::itemType(const std::filesystem::path& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw WayloftFileError("Could not examine", path, errno);
    if (S_ISLNK(info.st_mode)) return ItemType::symbolicLink;
    if (S_ISDIR(info.st_mode)) return ItemType::directory;
    if (S_ISREG(info.st_mode)) return ItemType::regular;
    return ItemType::other;
}

// `access` checks against the real user and group IDs.
bool WayloftFileManager::isExecutableFile(const std::filesystem::path& path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::string WayloftFileManager::contents(const std::filesystem::path& path, std::size_t limit) const {
    return files::readFile(path, limit);
}

std::vector<std::string> WayloftFileManager::contentsOfDirectory(const std::filesystem::path& path) const {
    DIR* directory = ::opendir(path.c_str());
    if (!directory) throw WayloftFileError("Could not list", path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared first to tell them
    // apart.
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    int error = errno;
    ::closedir(directory);
    if (error != 0) throw WayloftFileError("Could not list", path, error);
    return names;
}

std::optional<mode_t> WayloftFileManager::permissions(const std::filesystem::path& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    // Keeps the permission, set-id and sticky bits and drops the file type.
    return info.st_mode & 07777;
}

// Parents are created first, each with the same mode, and recursion stops at the root where the
// parent equals the path. An existing non-directory fails with EEXIST. An EEXIST from mkdir
// itself, as when the directory appeared after the stat, is accepted.
void WayloftFileManager::createDirectory(const std::filesystem::path& path, mode_t mode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        throw WayloftFileError("Could not create directory", path, EEXIST);
    }
    if (path.has_parent_path() && path.parent_path() != path) createDirectory(path.parent_path(), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw WayloftFileError("Could not create directory", path, errno);
}

// Fails if anything already exists at `at`. The destination text is stored as given.
void WayloftFileManager::createSymbolicLink(const std::filesystem::path& at, const std::string& destination) {
    if (::symlink(destination.c_str(), at.c_str()) != 0)
        throw WayloftFileError("Could not create symbolic link", at, errno);
}

void WayloftFileManager::removeItem(const std::filesystem::path& path) { removeTree(path); }

void WayloftFileManager::writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "-" + Uuid::random().upper());
    // O_EXCL and O_NOFOLLOW make the open fail on an existing name or a link rather than write
    // through it.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw WayloftFileError("Could not write", temporary, errno);
    try {
        writeAll(fd.get(), bytes, temporary);
        // Syncing before the rename means the target never names content that is not yet on disk.
        if (::fsync(fd.get()) != 0) throw WayloftFileError("Could not write", temporary, errno);
        if (fd.release() != 0) throw WayloftFileError("Could not write", temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw WayloftFileError("Could not replace", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void WayloftFileManager::setPermissions(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throw WayloftFileError("Could not set permissions of", path, errno);
}

// Fails when `to` already exists, because of O_EXCL. Example: a source with mode 04755 gives a
// copy with 0755.
void WayloftFileManager::copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    files::RegularFile source(from, SIZE_MAX);
    // Set-id bits are not carried into the managed tree.
    const mode_t mode = source.status().st_mode & 0777;
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (target.get() < 0) throw WayloftFileError("Could not copy to", to, errno);
    source.copyTo(target.get(), to);
    // The mode is set after the content so that a read-only source still copies.
    if (::fchmod(target.get(), mode) != 0) throw WayloftFileError("Could not set permissions of", to, errno);
    // The close result is checked so that a write error reported at close still fails the copy.
    if (target.release() != 0) throw WayloftFileError("Could not copy to", to, errno);
}

}  // namespace wayloft
