/*
 * Reads the end of the proxy's log file for display. openForReading refuses links and files the
 * user does not own. readLogEnd reads at most maximumReadBytes from the end with pread. tail
 * splits that text into non-empty lines, keeps the last requested count and can mask sensitive
 * text in them. If the window starts mid-file, its cut first line is dropped, unless it is the
 * only line, in which case its end is shown after an ellipsis. Any open, stat, read or UTF-8
 * failure yields no lines instead of an error.
 */
#include "core/records/log_reader.hpp"

#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::LogReader {
namespace {

// A FileError from opening, or a failed fstat, becomes nullopt; info is filled from the open
// descriptor, so size and modification time describe the file actually read.
std::optional<files::Descriptor> openLog(const std::filesystem::path& url, struct stat& info) {
    try {
        auto file = openForReading(url);
        if (::fstat(file.get(), &info) != 0) return std::nullopt;
        return file;
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

// Marks a line whose start was not read.
constexpr std::string_view cutStart = "\u2026";

// The end of the log, or nothing when it cannot be read safely.
std::optional<std::string> readLogEnd(const std::filesystem::path& url, std::uint64_t readBytes, bool& unread) {
    struct stat info {};
    const auto file = openLog(url, info);
    if (!file) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    readBytes = std::min(readBytes, maximumReadBytes);
    // Example: size 1000 and readBytes 300 give start 700, so from is 699 and 301 bytes are read.
    const std::uint64_t start = size > readBytes ? size - readBytes : 0;
    unread = start > 0;
    // From the byte before the window: whether its first line is whole.
    const std::uint64_t from = start > 0 ? start - 1 : 0;
    std::string contents;
    // The size comes from fstat; the loop stops at end of file, so a file that shrank meanwhile
    // just yields fewer bytes, and the resize below trims the rest.
    contents.resize(size - from);
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::pread(file->get(), contents.data() + filled, contents.size() - filled,
                                    static_cast<off_t>(from + filled));
        if (got < 0) {
            // A read interrupted by a signal is retried; any other error abandons the whole read.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    if (start > 0 && !contents.empty()) {
        // A line break just before the window: its first line is whole.
        const bool firstLineCut = contents.front() != '\n';
        // The extra byte served only to test for a line break before the window.
        contents.erase(0, 1);
        const auto newline = contents.find('\n');
        const bool othersFollow =
            newline != std::string::npos && contents.find_first_not_of('\n', newline) != std::string::npos;
        if (firstLineCut && othersFollow) {
            // Older than the lines after it: left out.
            contents.erase(0, newline + 1);
        } else if (firstLineCut) {
            // The newest line alone is cut: its end is what there is to show, from a whole character on.
            std::size_t character = 0;
            // Skips UTF-8 continuation bytes (10xxxxxx) so the kept text starts on a character
            // boundary and can pass the validity check in tail.
            while (character < contents.size() && (static_cast<unsigned char>(contents[character]) & 0xC0) == 0x80) {
                ++character;
            }
            contents.replace(0, character, cutStart);
        }
    }
    return contents;
}

}  // namespace

files::Descriptor openForReading(const std::filesystem::path& url) {
    return files::openRegularFile(url, {.followLinks = false, .ownedByUser = true});
}

const std::filesystem::path& defaultLogURL() {
    static const std::filesystem::path url("/tmp/corvane_builtin_proxy.log");
    return url;
}

std::optional<dates::TimePoint> lastModified(const std::filesystem::path& url) {
    struct stat info {};
    if (!openLog(url, info)) return std::nullopt;
    // Seconds and nanoseconds of the modification time are combined in microseconds.
    const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) +
                            std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    return dates::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch));
}

std::string redact(const std::string& line) { return SensitiveTextSanitizer::mask(line, "[REDACTED]"); }

std::vector<std::string> tail(const std::filesystem::path& url, std::int64_t lines, bool redactLines,
                              std::uint64_t readBytes, bool* unread) {
    bool before = false;
    if (unread) *unread = false;
    // A count below one returns nothing without opening the file, and *unread stays false.
    if (lines < 1) return {};
    const auto contents = readLogEnd(url, readBytes, before);
    if (!contents || !text::isValidUtf8(*contents)) return {};
    // *unread is set only after a successful, valid read, telling whether earlier bytes were
    // skipped.
    if (unread) *unread = before;

    std::vector<std::string_view> all;
    std::string_view rest(*contents);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const auto line = rest.substr(0, newline);
        // Empty lines, from consecutive line breaks, are neither kept nor counted toward lines.
        if (!line.empty()) all.push_back(line);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    // At most lines entries are kept, taken from the end of the list.
    const std::size_t keep = std::min<std::size_t>(all.size(), static_cast<std::uint64_t>(lines));
    std::vector<std::string> result;
    result.reserve(keep);
    for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
        std::string line(all[i]);
        result.push_back(redactLines ? redact(line) : std::move(line));
    }
    return result;
}

}  // namespace corvane::LogReader
