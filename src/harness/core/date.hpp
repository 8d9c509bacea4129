#pragma once
// Dates as the harness writes them: ISO 8601 UTC with whole seconds in stored files, and
// seconds since 2001-01-01 00:00:00 UTC in printed records.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

using Date = std::chrono::system_clock::time_point;

// Unix time of 2001-01-01 00:00:00 UTC.
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

// "2026-03-01T12:00:00Z" (the fraction of a second is dropped).
std::string iso8601(Date date);
// Reads exactly the form iso8601 writes; nothing for anything else.
std::optional<Date> parseISO8601(std::string_view text);
// Seconds since 2001-01-01 00:00:00 UTC, with the fraction the date has.
double referenceSeconds(Date date);

}  // namespace wayloft
