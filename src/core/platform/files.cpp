#include "core/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::files {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw FileError(what + ": " + std::strerror(error), error);
}

}  // namespace

int Descriptor::closeNow() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
}

void createPrivateDirectories(const std::filesystem::path& directory) {
    // The common case, an existing folder, costs one look.
    struct stat existing {};
    if (!directory.empty() && ::stat(directory.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return;
    std::filesystem::path current;
    for (const auto& part : directory.lexically_normal()) {
        if (part.empty()) continue;
        current /= part;
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) fail("Could not create the folder " + current.string(), ENOTDIR);
            continue;
        }
        if (errno != ENOENT) fail("Could not inspect the folder " + current.string(), errno);
        if (::mkdir(current.c_str(), 0700) != 0) {
            // Another process may have made it in the meantime; that is fine if it is a folder.
            if (errno == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            fail("Could not create the folder " + current.string(), errno);
        }
        // The umask may have taken bits away or the folder may need them removed: set 0700 exactly.
        if (::chmod(current.c_str(), 0700) != 0) fail("Could not set the mode of the folder " + current.string(), errno);
    }
}

void writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Could not write to the file", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp creates the file 0600 with O_EXCL; fchmod then gives it the asked mode regardless of umask.
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) fail("Could not create a temporary file beside " + path.string(), errno);
    try {
        if (::fchmod(fd.get(), mode) != 0) fail("Could not set the mode of " + temporary, errno);
        writeAll(fd.get(), contents);
        if (::fsync(fd.get()) != 0) fail("Could not flush " + temporary + " to disk", errno);
        if (fd.closeNow() != 0) fail("Could not close " + temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("Could not replace " + path.string(), errno);
    } catch (...) {
        fd.closeNow();
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here leaves the new file in place, so it is not reported.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

Descriptor openForAppend(const std::filesystem::path& path, std::string_view what) {
    const std::string named = std::string(what) + " " + path.string();
    // O_NONBLOCK: a FIFO put in the store's place must not hold the writer.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        if (errno == ELOOP) throw FileError("Could not open " + named + ": it is a link, not a regular file.", ELOOP);
        fail("Could not open " + named, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("Could not inspect " + named, errno);
    if (!S_ISREG(info.st_mode)) {
        throw FileError("Could not open " + named + ": it is " + std::string(fileKind(info.st_mode)) +
                            ", not a regular file.",
                        EINVAL);
    }
    // The file may lie in a shared folder (the proxy log in the temporary folder): one another
    // user made there is theirs to read, so nothing of ours goes into it.
    if (info.st_uid != ::geteuid()) throw FileError("Could not open " + named + ": it belongs to another user.", EACCES);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) fail("Could not set the mode of " + named, errno);
    return fd;
}

AppendPosition appendPosition(int fd, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("Could not inspect " + path.string(), errno);
    AppendPosition position;
    position.size = static_cast<std::uint64_t>(info.st_size);
    if (position.size > 0) {
        char last = '\n';
        ssize_t got;
        do {
            got = ::pread(fd, &last, 1, info.st_size - 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) fail("Could not read " + path.string(), got < 0 ? errno : EIO);
        position.endsOpen = last != '\n';
    }
    return position;
}

void appendLines(int fd, AppendPosition& position, std::string_view lines, const std::filesystem::path& path) {
    if (lines.empty()) return;
    std::string opened;
    if (position.endsOpen) {
        // The open line stays a damaged line of its own instead of swallowing the first new one.
        opened.reserve(lines.size() + 1);
        opened.push_back('\n');
        opened.append(lines);
        lines = opened;
    }
    try {
        // One write of the whole buffer where the system allows, so concurrent readers see whole lines.
        writeAll(fd, lines);
    } catch (const FileError& error) {
        while (::ftruncate(fd, static_cast<off_t>(position.size)) != 0 && errno == EINTR) {
        }
        throw FileError("Could not append to " + path.string() + ": " + std::strerror(error.errorNumber),
                        error.errorNumber);
    }
    position.size += lines.size();
    position.endsOpen = false;
}

namespace {

// Reads to the end of the file; false past maxBytes or on a read error (errno set).
bool readAllInto(const Descriptor& fd, std::size_t maxBytes, std::string& contents) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (static_cast<std::size_t>(got) > maxBytes - contents.size()) {
            errno = EFBIG;
            return false;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string couldNotRead(const std::filesystem::path& path, const OpenPolicy& policy) {
    std::string text = "Could not read ";
    if (!policy.subject.empty()) {
        text += policy.subject;
        text += ' ';
    }
    return text + path.string();
}

}  // namespace

std::string_view fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISREG(mode)) return "a regular file";
    return "something else";
}

Descriptor openRegularFile(const std::filesystem::path& path, OpenPolicy policy) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; a folder opens read-only
    // and is refused by its mode below.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!policy.followLinks) flags |= O_NOFOLLOW;
    Descriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP && !policy.followLinks) {
            throw FileError(couldNotRead(path, policy) + ": it is a link, not a regular file.", error);
        }
        fail(couldNotRead(path, policy), error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(couldNotRead(path, policy), errno);
    if (!S_ISREG(info.st_mode)) {
        throw FileError(couldNotRead(path, policy) + ": it is " + std::string(fileKind(info.st_mode)) +
                            ", not a regular file.",
                        EINVAL);
    }
    if (policy.ownedByUser && info.st_uid != ::geteuid()) {
        throw FileError(couldNotRead(path, policy) + ": it belongs to another user.", EACCES);
    }
    // Reads of a regular file never block anyway; clear the flag so later users see a plain descriptor.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> readToEnd(const Descriptor& fd, std::size_t maxBytes) {
    std::string contents;
    if (!readAllInto(fd, maxBytes, contents)) return std::nullopt;
    return contents;
}

std::string readRegularFileOrThrow(const std::filesystem::path& path, std::size_t maxBytes, OpenPolicy policy) {
    const Descriptor fd = openRegularFile(path, policy);
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        throw FileError(couldNotRead(path, policy) + ": it is larger than " + std::to_string(maxBytes) +
                            " bytes.",
                        EFBIG);
    }
    std::string contents;
    if (!readAllInto(fd, maxBytes, contents)) {
        const int error = errno;
        if (error == EFBIG) {
            throw FileError(couldNotRead(path, policy) + ": it is larger than " + std::to_string(maxBytes) +
                                " bytes.",
                            EFBIG);
        }
        fail(couldNotRead(path, policy), error);
    }
    return contents;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           OpenPolicy policy) {
    try {
        return readRegularFileOrThrow(path, maxBytes, policy);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

void forEachLine(int fd, const std::filesystem::path& path, std::size_t maxLineBytes,
                 const std::function<bool(std::optional<std::string_view>)>& body, std::uint64_t limit) {
    constexpr std::size_t chunkBytes = 65536;
    std::string chunk(chunkBytes, '\0');
    std::string line;  // the part of a line that spans chunks
    bool overLong = false;
    bool pending = false;  // bytes (or an over-long mark) since the last line feed
    std::uint64_t left = limit;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        const ssize_t got = ::read(fd, chunk.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("Could not read " + path.string(), errno);
        }
        if (got == 0) break;
        left -= static_cast<std::uint64_t>(got);
        std::string_view data(chunk.data(), static_cast<std::size_t>(got));
        while (!data.empty()) {
            const auto newline = data.find('\n');
            const std::string_view piece = data.substr(0, newline);
            pending = pending || !piece.empty();
            if (newline == std::string_view::npos) {
                if (!overLong && line.size() + piece.size() > maxLineBytes) {
                    overLong = true;
                    std::string().swap(line);
                } else if (!overLong) {
                    line.append(piece);
                }
                break;
            }
            bool goOn = true;
            if (overLong || line.size() + piece.size() > maxLineBytes) {
                goOn = body(std::nullopt);
            } else if (line.empty()) {
                goOn = body(piece);  // the whole line lies in this chunk: no copy
            } else {
                line.append(piece);
                goOn = body(std::string_view(line));
            }
            line.clear();
            overLong = false;
            pending = false;
            if (!goOn) return;
            data.remove_prefix(newline + 1);
        }
    }
    if (overLong) {
        body(std::nullopt);
    } else if (pending && !line.empty()) {
        body(std::string_view(line));
    }
}

FileLock::FileLock(const std::filesystem::path& lockPath, Wait wait) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("Could not open the lock file " + lockPath.string(), errno);
    const int operation = wait == Wait::tryOnce ? (LOCK_EX | LOCK_NB) : LOCK_EX;
    for (;;) {
        if (::flock(fd, operation) == 0) {
            fd_ = fd;
            return;
        }
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (wait == Wait::tryOnce && error == EWOULDBLOCK) return;  // held elsewhere: locked() is false
        fail("Could not lock " + lockPath.string(), error);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace corvane::files
