/*
 * Reads files through one descriptor per RegularFile. The constructor opens the file without
 * blocking, uses fstat to check that it is a regular file within its cap, and closes the
 * descriptor again if any check throws. Sequential reads all go through readPieces, which enforces
 * the cap again as bytes arrive; whole contents, lines and prefixes are built on top of it.
 * readAt, lineEndingAt and copyTo instead read at explicit offsets with pread. Failures surface as
 * FileReadError with user-facing text, and the free functions wrap a RegularFile for one-shot
 * reads.
 */
#include "harness/core/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

namespace wayloft::files {
namespace {

using Reason = FileReadError::Reason;

// Only ENOENT becomes missing, which readFileIfPresent turns into nothing; every other errno is a
// plain failure.
[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw FileReadError(error == ENOENT ? Reason::missing : Reason::failed,
                        "Could not read " + path.string() + ": " + std::generic_category().message(error));
}

[[noreturn]] void refuse(const std::filesystem::path& path, std::string_view what) {
    throw FileReadError(Reason::notRegular,
                        "Could not read " + path.string() + ": it is " + std::string(what) + ", not a regular file.");
}

[[noreturn]] void tooLarge(const std::filesystem::path& path, std::size_t limit) {
    throw FileReadError(Reason::tooLarge, path.string() + " is larger than " + sizeText(limit));
}

std::string_view kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

}  // namespace

// Picks the largest unit that divides the count exactly: 4194304 gives "4 MiB", 16384 gives "16
// KiB", 1500 gives "1500 bytes", 1 gives "1 byte".
std::string sizeText(std::uintmax_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

RegularFile::RegularFile(const std::filesystem::path& path, std::size_t limit, const ReadOptions& options)
    : path_(path), limit_(limit) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link; earlier components
    // are still followed.
    if (options.refuseLastLink) flags |= O_NOFOLLOW;
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0) {
        const int error = errno;
        // ELOOP can also come from a loop of links elsewhere in the path, so lstat confirms that
        // the last component is a link before it is reported as one.
        if (error == ELOOP && options.refuseLastLink) {
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) refuse(path, "a symbolic link");
        }
        fail(path, error);
    }
    // fd_ is already set, but a throwing constructor never runs the destructor, so the descriptor
    // is closed here before rethrowing.
    try {
        if (::fstat(fd_, &status_) != 0) fail(path, errno);
        if (!S_ISREG(status_.st_mode)) refuse(path, kindOf(status_.st_mode));
        if (static_cast<std::uintmax_t>(status_.st_size) > limit) tooLarge(path, limit);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    // Copied only after every check passed, so the caller's struct is left untouched when the
    // constructor throws.
    if (options.status) *options.status = status_;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RegularFile::forEachPiece(const std::function<void(std::string_view)>& consume, std::size_t stopAfter) {
    readPieces(
        [&](std::string_view piece) {
            consume(piece);
            return true;
        },
        stopAfter);
}

// Reads from the descriptor's current position, so it continues wherever forEachLineFrom's lseek
// or an earlier read left it. Each read asks for no more than stopAfter still allows, so
// readPrefix never reads past its count. The running total is checked against limit_ before a
// piece is handed over.
void RegularFile::readPieces(const std::function<bool(std::string_view)>& consume, std::size_t stopAfter) {
    char buffer[65536];
    std::size_t total = 0;
    while (total < stopAfter) {
        const std::size_t wanted = std::min(sizeof buffer, stopAfter - total);
        const ssize_t count = ::read(fd_, buffer, wanted);
        // EINTR retries without counting anything; a read of 0 is end of file and ends quietly.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(path_, errno);
        if (count == 0) return;
        total += static_cast<std::size_t>(count);
        if (total > limit_) tooLarge(path_, limit_);
        if (!consume(std::string_view(buffer, static_cast<std::size_t>(count)))) return;
    }
}

std::string RegularFile::whole() {
    std::string bytes;
    // The size at open only sizes the reservation; a file that grew meanwhile is still read up to
    // limit_.
    bytes.reserve(static_cast<std::size_t>(status_.st_size));
    forEachPiece([&](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

std::size_t RegularFile::forEachLine(std::size_t lineLimit, const std::function<void(std::string_view)>& consume) {
    return forEachLineFrom(0, lineLimit, [&](std::string_view line, std::uint64_t) {
        consume(line);
        return true;
    });
}

std::size_t RegularFile::forEachLineFrom(std::uint64_t from, std::size_t lineLimit,
                                         const std::function<bool(std::string_view, std::uint64_t)>& consume) {
    if (::lseek(fd_, static_cast<off_t>(from), SEEK_SET) < 0) fail(path_, errno);
    std::string line;
    bool skipping = false;
    bool stopped = false;
    std::size_t skipped = 0;
    std::uint64_t at = from;  // the offset of the next byte handed over
    // Text after a piece's last line feed is carried in `line` into the next piece. Once a line
    // passes lineLimit, it is dropped and counted once, and the rest of it up to its feed is
    // passed over unstored. Example with lineLimit 3 on "ab\nlong\nx": "ab" is handed over with 3,
    // "long" is skipped, and "x" is handed over with 9 after the loop.
    readPieces([&](std::string_view piece) {
        while (!piece.empty()) {
            const std::size_t end = piece.find('\n');
            const std::string_view part = piece.substr(0, end);
            if (!skipping && line.size() + part.size() > lineLimit) {
                skipping = true;
                ++skipped;
                // Swapping with an empty string frees the buffer, so the partial long line does
                // not stay allocated.
                std::string().swap(line);
            }
            if (!skipping) line.append(part);
            if (end == std::string_view::npos) {
                at += piece.size();
                return true;
            }
            at += end + 1;
            piece.remove_prefix(end + 1);
            // `at` already points past the feed, the offset a caller can resume from.
            if (!skipping && !consume(line, at)) {
                stopped = true;
                return false;
            }
            line.clear();
            skipping = false;
        }
        return true;
    }, SIZE_MAX);
    // A last line without a feed is handed over with `at` at the end of the data read; its answer
    // is ignored because nothing follows.
    if (!stopped && !skipping && !line.empty()) consume(line, at);
    return skipped;
}

bool RegularFile::readAt(char* buffer, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path_, errno);
        if (n == 0) return false;  // the file shrank meanwhile
        buffer += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::optional<std::string> RegularFile::lineEndingAt(std::uint64_t end, std::size_t lineLimit) {
    // End 0 has no byte before it, and an end past the size at open cannot be checked.
    if (end == 0 || end > static_cast<std::uint64_t>(status_.st_size)) return std::nullopt;
    char last = 0;
    if (!readAt(&last, 1, end - 1) || last != '\n') return std::nullopt;
    // Backwards from the line feed to the one before it, or to the file's start.
    std::string line;
    char buffer[65536];
    // Reads blocks backwards, each part after a block's last feed being prepended. Example on
    // "ab\ncd\n" with end 6: byte 5 is a feed, the block of bytes 0 to 4 is "ab\ncd", its last
    // feed is at 2, so the line is "cd".
    for (std::uint64_t at = end - 1; at > 0;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, at));
        at -= wanted;
        if (!readAt(buffer, wanted, at)) return std::nullopt;
        const std::string_view piece(buffer, wanted);
        const std::size_t feed = piece.rfind('\n');
        const std::string_view part = feed == std::string_view::npos ? piece : piece.substr(feed + 1);
        // The check comes before the insert, so no more than lineLimit bytes are ever held.
        if (line.size() + part.size() > lineLimit) return std::nullopt;
        line.insert(0, part);
        if (feed != std::string_view::npos) break;
    }
    return line;
}

void RegularFile::copyTo(int target, const std::filesystem::path& targetPath) {
    const auto failWrite = [&](int error) {
        throw std::filesystem::filesystem_error("cannot write file", targetPath,
                                                std::error_code(error, std::generic_category()));
    };
    const off_t size = status_.st_size;
    char buffer[65536];
    bool shrunk = false;
    for (off_t at = 0; at < size && !shrunk;) {
        // The next stretch of data; where the file system cannot tell holes, all of it is data.
        const off_t data = ::lseek(fd_, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // a hole to the end
        off_t end = size;
        if (data >= 0) {
            // The stretch ends at the next hole, capped at the size at open because the file may
            // have grown.
            if (const off_t hole = ::lseek(fd_, data, SEEK_HOLE); hole >= 0) end = std::min(hole, size);
            at = data;
        }
        while (at < end) {
            const auto wanted = static_cast<std::size_t>(std::min<off_t>(sizeof buffer, end - at));
            const ssize_t count = ::pread(fd_, buffer, wanted, at);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail(path_, errno);
            if (count == 0) {  // the file shrank meanwhile
                shrunk = true;
                break;
            }
            // pwrite at the source offsets leaves the skipped ranges unwritten in the target, so
            // they stay holes there.
            for (ssize_t written = 0; written < count;) {
                const ssize_t n =
                    ::pwrite(target, buffer + written, static_cast<std::size_t>(count - written), at + written);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failWrite(errno);
                written += n;
            }
            at += count;
        }
    }
    // A trailing hole is length without data.
    if (::ftruncate(target, size) != 0) failWrite(errno);
}

std::string readFile(const std::filesystem::path& path, std::size_t limit, const ReadOptions& options) {
    return RegularFile(path, limit, options).whole();
}

// Only a missing file becomes nothing; a folder, an oversized file or any other failure still
// throws.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path, std::size_t limit,
                                             const ReadOptions& options) {
    try {
        return readFile(path, limit, options);
    } catch (const FileReadError& error) {
        if (error.reason() == Reason::missing) return std::nullopt;
        throw;
    }
}

std::size_t forEachLine(const std::filesystem::path& path, std::size_t lineLimit,
                        const std::function<void(std::string_view)>& consume, const ReadOptions& options) {
    return RegularFile(path, SIZE_MAX, options).forEachLine(lineLimit, consume);
}

// The cap is SIZE_MAX because only `count` bytes are read, so a file of any size may be opened.
std::string readPrefix(const std::filesystem::path& path, std::size_t count) {
    RegularFile file(path, SIZE_MAX);
    std::string bytes;
    file.forEachPiece([&](std::string_view piece) { bytes.append(piece); }, count);
    return bytes;
}

}  // namespace wayloft::files
