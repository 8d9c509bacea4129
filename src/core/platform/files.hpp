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
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { closeNow(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // The result of close(2); the descriptor is gone either way.
    int closeNow();

private:
    int fd_;
};

// Creates missing folders with mode 0700 (existing ones are left as they are).
void createPrivateDirectories(const std::filesystem::path& directory);
// Writes a temporary file in the same folder, created with `mode`, fsyncs, renames over `path`.
void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);
// The whole file; nullopt when it is missing, unreadable or larger than maxBytes.
std::optional<std::string> readFile(const std::filesystem::path& path,
                                    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
// The same for a file another program writes: anything but a regular file (a FIFO, a device,
// a folder) is refused without blocking.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);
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
