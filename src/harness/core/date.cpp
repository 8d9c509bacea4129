/*
 * Converts between `Date` and the fixed "YYYY-MM-DDTHH:MM:SSZ" form, and to seconds since the 2001
 * reference date. The parser accepts only that exact form, so anything `iso8601` writes reads back
 * to the same whole second.
 */
#include "harness/core/date.hpp"

#include <cstdio>

namespace wayloft {

std::string iso8601(Date date) {
    using namespace std::chrono;
    // Flooring to whole seconds first drops the fraction, so 12:00:00.9 prints as 12:00:00 instead
    // of rounding up.
    auto seconds = floor<std::chrono::seconds>(date);
    auto days = floor<std::chrono::days>(seconds);
    year_month_day ymd{days};
    hh_mm_ss time{seconds - days};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // Reads a fixed-width run of ASCII digits; one non-digit fails the whole parse.
    auto number = [&](std::size_t at, std::size_t length, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi) ||
        !number(17, 2, s))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // `ok()` rejects impossible dates such as month 13 or February 30.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

double referenceSeconds(Date date) {
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<nanoseconds>(date.time_since_epoch()).count();
    // Splitting whole seconds from nanoseconds keeps precision. A nanosecond count near today is
    // far above 2^53 and would lose digits as one double. Example: 1.5 s after the reference gives
    // whole 978307201, fraction 500000000, and 1 + 0.5 = 1.5.
    std::int64_t whole = sinceEpoch / 1000000000;
    std::int64_t fraction = sinceEpoch % 1000000000;
    return static_cast<double>(whole - kReferenceDateUnixSeconds) + static_cast<double>(fraction) / 1e9;
}

}  // namespace wayloft
