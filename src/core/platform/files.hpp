#pragma once
// Private files: 0600 in 0700 folders, replaced by writing a temporary file and renaming it.
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace corvane::files {

class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, int errorNumber) : std::runtime_error(message), errorNumber(errorNumber) {}
    int errorNumber;
};

// An open descriptor, closed on destruction.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { closeNow(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            closeNow();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor over to the caller.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The result of close(2); the descriptor is gone either way.
    int closeNow();

private:
    int fd_;
};

// Creates missing folders with mode 0700 (existing ones are left as they are).
void createPrivateDirectories(const std::filesystem::path& directory);
// Writes a temporary file in the same folder, created with `mode`, fsyncs, renames over `path`.
void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// How a file is opened for reading. Every read of a configuration, secret, lease or record file
// goes through openRegularFile, so none of them can wait on a FIFO or read a device.
struct OpenPolicy {
    // false: a link at the path itself is refused (O_NOFOLLOW).
    bool followLinks = true;
    // true: a file another user owns is refused.
    bool ownedByUser = false;
    // What the file is, named before its path in messages ("the session journal"); none: the path alone.
    std::string_view subject = {};
};

// Opens a regular file for reading without ever waiting. Throws FileError: errorNumber ENOENT
// when it is missing; a FIFO, folder, device or socket is refused at once with
// "Could not read [<subject> ]<path>: it is a FIFO|a folder|a device|a socket, not a regular file." (EINVAL);
// another user's file (with ownedByUser) with EACCES; other failures with their errno.
Descriptor openRegularFile(const std::filesystem::path& path, OpenPolicy policy = {});
// "a FIFO", "a folder", "a device", "a socket" or "something else" for a file's st_mode.
std::string_view fileKind(mode_t mode);
// The rest of a file opened with openRegularFile (for a caller that locks or inspects it first);
// nullopt on a read error or past maxBytes (errno EFBIG).
std::optional<std::string> readToEnd(const Descriptor& fd, std::size_t maxBytes);
// The whole regular file, read through openRegularFile. Past maxBytes: FileError (EFBIG)
// "Could not read <path>: it is larger than <maxBytes> bytes."
std::string readRegularFileOrThrow(const std::filesystem::path& path, std::size_t maxBytes, OpenPolicy policy = {});
// The same without the reason: nullopt when the file is missing, not a regular file, unreadable
// or larger than maxBytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           OpenPolicy policy = {});
// Whole-buffer write, retrying short writes and EINTR.
void writeAll(int fd, std::string_view bytes);

// An exclusive flock on a lock file (created 0600), released on destruction.
class FileLock {
public:
    enum class Wait { block, tryOnce };
    FileLock(const std::filesystem::path& lockPath, Wait wait = Wait::block);  // throws FileError
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace corvane::files
