#pragma once
// The one way the harness reads a file, whoever wrote it: opened without blocking, so a FIFO
// answers at once; a regular file only; measured before a byte is read and refused over the
// cap of its kind, so a sparse file of gigabytes costs nothing.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wayloft::files {

// Caps, one per kind of file read whole.
// Settings, state and records the harness keeps: tutor.json, navigator.json, state.json,
// leases, distribution.json, a repository's instrumentation record.
inline constexpr std::size_t kStateFileBytes = 4u << 20;
// Manifests and metadata: payload.json, the engine's manifest.json, update feeds.
inline constexpr std::size_t kManifestFileBytes = 4u << 20;
// Texts shown whole: SKILL.md, a repository's files quoted in a briefing, hook scripts.
inline constexpr std::size_t kTextFileBytes = 1u << 20;
// Journals are never read whole, only line by line: a line is at most this long, and a longer
// one is passed over in bounded memory. Their writers never write a longer line.
inline constexpr std::size_t kJournalLineBytes = 1u << 20;
// A continuity journal is kept at most this long by its writer, which compacts it once it has
// grown past: a whole state's records, many times over, before a thread pays for it.
inline constexpr std::uintmax_t kJournalBytes = 16 * std::uintmax_t{kStateFileBytes};

// A read that failed; what() is what the user reads:
//   missing, failed: "Could not read <path>: <the system's reason>"
//   notRegular:      "Could not read <path>: it is a FIFO, not a regular file." (a folder, a device ...)
//   tooLarge:        "<path> is larger than 4 MiB"
class FileReadError : public std::runtime_error {
public:
    enum class Reason { missing, notRegular, tooLarge, failed };

    FileReadError(Reason reason, std::string message) : std::runtime_error(std::move(message)), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// "4 MiB", "16 KiB" or "100 bytes".
std::string sizeText(std::uintmax_t bytes);

struct ReadOptions {
    // A link as the last part of the path is refused instead of followed.
    bool refuseLastLink = false;
    // Filled with the status of the file that was read.
    struct stat* status = nullptr;
};

// A regular file open for reading, measured: at most `limit` bytes when it was opened.
class RegularFile {
public:
    RegularFile(const std::filesystem::path& path, std::size_t limit, const ReadOptions& options = {});
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    const struct stat& status() const { return status_; }
    // Hands the bytes over in pieces, stopping once `stopAfter` were handed over; fails past
    // `limit` (a file that grew meanwhile).
    void forEachPiece(const std::function<void(std::string_view)>& consume, std::size_t stopAfter = SIZE_MAX);
    std::string whole();
    // Hands over each line without its line feed (the last one also when it has none); a line
    // longer than `lineLimit` is skipped without being held. Returns how many were skipped.
    std::size_t forEachLine(std::size_t lineLimit, const std::function<void(std::string_view)>& consume);
    // The same from byte `from` on, each line with the offset just past it (past its line feed);
    // stops when `consume` answers false.
    std::size_t forEachLineFrom(std::uint64_t from, std::size_t lineLimit,
                                const std::function<bool(std::string_view line, std::uint64_t end)>& consume);
    // The line whose line feed is the byte before `end`, without it; nothing when that byte is
    // not a line feed, `end` is past the file, or the line is longer than `lineLimit`.
    std::optional<std::string> lineEndingAt(std::uint64_t end, std::size_t lineLimit);
    // Writes the bytes into `target` (open for writing, empty) at their offsets, leaving the
    // holes of a sparse file holes; the target ends at the same length. Throws FileReadError,
    // or std::filesystem::filesystem_error naming `targetPath` when writing fails.
    void copyTo(int target, const std::filesystem::path& targetPath);

private:
    // As forEachPiece, stopping early when `consume` answers false.
    void readPieces(const std::function<bool(std::string_view)>& consume, std::size_t stopAfter);
    // Exactly `count` bytes at `offset`; false when the file ends first.
    bool readAt(char* buffer, std::size_t count, std::uint64_t offset);

    std::filesystem::path path_;
    std::size_t limit_;
    int fd_ = -1;
    struct stat status_ {};
};

// The whole file; throws FileReadError.
std::string readFile(const std::filesystem::path& path, std::size_t limit, const ReadOptions& options = {});
// The same, nothing when the file (or a link's target) does not exist.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path, std::size_t limit,
                                             const ReadOptions& options = {});
// Each line of a file of any length, as RegularFile::forEachLine; throws FileReadError.
std::size_t forEachLine(const std::filesystem::path& path, std::size_t lineLimit,
                        const std::function<void(std::string_view)>& consume, const ReadOptions& options = {});
// Its first `count` bytes at most; the rest of the file is never read.
std::string readPrefix(const std::filesystem::path& path, std::size_t count);

}  // namespace wayloft::files
