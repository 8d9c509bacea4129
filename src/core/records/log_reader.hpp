#pragma once
// The redacted tail of the shared proxy log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/format/dates.hpp"
#include "core/platform/files.hpp"

namespace corvane::LogReader {

// "/tmp/corvane_builtin_proxy.log"
const std::filesystem::path& defaultLogURL();

// Only this much of the end of the log is read; an older part never reaches a tail.
inline constexpr std::uint64_t maximumReadBytes = 16 * 1024 * 1024;

// The last `lines` non-empty lines of the last `readBytes` of the log (at most
// maximumReadBytes), oldest first. A line cut by that limit is left out, unless no other line
// follows it: then its end is given, led by "\u2026". `unread`, when given, tells whether the log
// holds more before those bytes. Never fails: a missing, unreadable, foreign-owned or non-UTF-8
// log (or a link in its place) gives an empty list.
std::vector<std::string> tail(const std::filesystem::path& url, std::int64_t lines, bool redact,
                              std::uint64_t readBytes = maximumReadBytes, bool* unread = nullptr);

// The log opened for reading as tail() opens it: shared with other programs, so a link is never
// followed, a FIFO never waited on, a file of another user never read. Throws files::FileError.
files::Descriptor openForReading(const std::filesystem::path& url);

// The log's content modification time, read through a descriptor opened as tail() opens it:
// none for a missing log, a link in its place, anything but a regular file of this user.
std::optional<dates::TimePoint> lastModified(const std::filesystem::path& url);

// Every credential in the line (SensitiveTextSanitizer::mask) shown as "[REDACTED]".
std::string redact(const std::string& line);

}  // namespace corvane::LogReader
