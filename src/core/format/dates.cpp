/*
 * Converts between microsecond UTC time points and ISO 8601 text or floating-point second counts.
 * format splits a time into a calendar day and a time of day; parseIso8601 checks fixed-width
 * fields with digits, then reads an optional fraction and a required zone. It rejects results
 * whose UTC year falls outside 0000 to 9999, so format can always write them back. Every
 * conversion from double goes through fromSeconds, which clamps and rounds to whole microseconds.
 */
#include "core/format/dates.hpp"

#include <cmath>
#include <cstdio>

namespace corvane::dates {

namespace {

using namespace std::chrono;

// Outside this range (about ±290,000 years) a count of microseconds would overflow.
constexpr double maxSeconds = 9.0e12;

// floor splits at midnight even before the epoch: one microsecond before it gives the previous day
// at 23:59:59.999999.
std::string format(TimePoint time, bool milliseconds) {
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<microseconds>(time - day)};
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                               static_cast<int>(clock.seconds().count()));
    // Milliseconds are truncated, not rounded: 123999 microseconds gives ".123", so the text never
    // rolls over into the next second.
    if (milliseconds)
        length += std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), ".%03d",
                                static_cast<int>(clock.subseconds().count() / 1000));
    return std::string(buffer, static_cast<std::size_t>(length)) + "Z";
}

// Reads exactly count decimal digits starting at at; false when the text is too short or a
// character is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

TimePoint fromSeconds(double seconds) {
    if (std::isnan(seconds)) seconds = 0;
    if (seconds > maxSeconds) seconds = maxSeconds;
    if (seconds < -maxSeconds) seconds = -maxSeconds;
    return TimePoint(microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

}  // namespace

TimePoint now() { return time_point_cast<microseconds>(Clock::now()); }

std::string iso8601(TimePoint time) { return format(time, false); }

std::string iso8601WithMilliseconds(TimePoint time) { return format(time, true); }

std::optional<TimePoint> parseIso8601(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM|±HH)
    int y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    std::size_t at = 19;
    std::int64_t fraction = 0;  // microseconds
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // Each digit weighs a tenth of the one before; after six digits scale reaches 0, so
        // ".1234567" gives 123456 and the rest is ignored.
        std::int64_t scale = 100000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    int offsetMinutes = 0;
    if (text[at] == 'Z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const int sign = text[at] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(text, at + 1, 2, oh)) return std::nullopt;
        at += 3;
        // Minutes may be left out only at the end: "+05" gives 300 minutes, while "+0530" and
        // "+05:30" both give 330.
        if (at < text.size()) {
            if (text[at] == ':') ++at;
            if (!digits(text, at, 2, om)) return std::nullopt;
            at += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + microseconds(fraction);
    // Subtracting the offset moves local time to UTC: 12:00+02:00 becomes 10:00Z.
    const TimePoint utc(local - minutes(offsetMinutes));
    // An offset can carry a local time of year 0000 or 9999 outside the four-digit years,
    // which could then not be written back in this form.
    const auto utcYear = year_month_day{floor<days>(utc)}.year();
    if (utcYear < year{0} || utcYear > year{9999}) return std::nullopt;
    return utc;
}

bool hasFraction(TimePoint time) { return time != floor<seconds>(time); }

// Goes through Unix-epoch seconds, so precision is that of a double holding Unix seconds.
double secondsSinceReferenceDate(TimePoint time) { return secondsSinceUnixEpoch(time) - static_cast<double>(referenceDateUnixOffset); }

TimePoint fromSecondsSinceReferenceDate(double seconds) {
    return fromSeconds(seconds + static_cast<double>(referenceDateUnixOffset));
}

double secondsSinceUnixEpoch(TimePoint time) { return static_cast<double>(time.time_since_epoch().count()) / 1e6; }

TimePoint fromSecondsSinceUnixEpoch(double seconds) { return fromSeconds(seconds); }

}  // namespace corvane::dates
