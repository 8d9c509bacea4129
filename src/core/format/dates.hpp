#pragma once
// Dates as Corvane writes them: ISO 8601 UTC with whole seconds, and seconds
// since 2001-01-01 00:00:00 UTC for the files that count that way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::dates {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

TimePoint now();

// "2026-03-01T12:00:00Z" (fraction dropped).
std::string iso8601(TimePoint time);
// Same with milliseconds: "2026-03-01T12:00:00.123Z".
std::string iso8601WithMilliseconds(TimePoint time);
// Accepts "Z" or a numeric offset, with or without a fraction of a second.
std::optional<TimePoint> parseIso8601(std::string_view text);
// Whether the time has a fraction of a second, which iso8601() does not write.
bool hasFraction(TimePoint time);

inline constexpr std::int64_t referenceDateUnixOffset = 978307200;
double secondsSinceReferenceDate(TimePoint time);
TimePoint fromSecondsSinceReferenceDate(double seconds);
double secondsSinceUnixEpoch(TimePoint time);
TimePoint fromSecondsSinceUnixEpoch(double seconds);

}  // namespace corvane::dates
