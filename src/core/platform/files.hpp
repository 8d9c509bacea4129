#pragma once
// Private files: 0600 in 0700 folders, replaced by writing a temporary file and renaming it.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Line stores: one record per line, each ended by a line feed, appended under the store's lock
// (a lock file, or an flock on the file itself) by every writer.

// Opens `path` for appending, creating it 0600, and sets its mode to 0600. A link at the path is
// refused, and so is anything but a regular file (without waiting on a FIFO) and a file another
// user owns. `what` names the store in errors ("the session journal"). Throws FileError.
Descriptor openForAppend(const std::filesystem::path& path, std::string_view what);

// Where the next line goes: the file's size, and whether its last line was left open.
struct AppendPosition {
    std::uint64_t size = 0;
    bool endsOpen = false;  // a crash or a careless writer left the last line without its line feed
};
// Read under the lock, so that no other writer moves the end until it is released.
AppendPosition appendPosition(int fd, const std::filesystem::path& path);

// The one append of every line store: writes `lines` (whole lines) at the end of `fd` (opened by
// openForAppend), a line feed first when the last line was left open. When a write fails or falls
// short the file is cut back to `position.size`, so no fragment stays to spoil later reads.
// Advances `position`. Throws FileError.
void appendLines(int fd, AppendPosition& position, std::string_view lines, const std::filesystem::path& path);

// Hands each line of `fd`, from its current offset, to `body` without its line feed; `body`
// answers false to stop. A line longer than maxLineBytes arrives as nullopt and is never held
// whole, so memory stays within one line however large the file. An unterminated last line is
// handed over unless it is empty. Reads at most `limit` bytes. Throws FileError naming `path`.
void forEachLine(int fd, const std::filesystem::path& path, std::size_t maxLineBytes,
                 const std::function<bool(std::optional<std::string_view>)>& body,
                 std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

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
