/*
 * Checks the UTC date helpers: writing ISO 8601 text at whole-second and millisecond precision,
 * and a strict parser that takes Z or numeric offsets with fractions. It also covers conversion to
 * and from seconds on the Unix and reference-date epochs, and clamping of out-of-range seconds.
 * Parsing and writing must round-trip across the full four-digit year range.
 */
#include "core/format/dates.hpp"

#include "support/temp_home.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono;

class DatesTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

// Builds a time point from Unix seconds plus microseconds. Negative seconds lie before the epoch.
dates::TimePoint at(std::int64_t unixSeconds, std::int64_t micros = 0) {
    return dates::TimePoint(seconds(unixSeconds) + microseconds(micros));
}

// Sub-second parts are dropped by flooring toward the past. For example, -1 s plus 0.5 s still
// writes second -1, and 123999 µs writes .123.
TEST_F(DatesTest, WritesWholeSecondsInUtc) {
    EXPECT_EQ(dates::iso8601(at(1772366400)), "2026-03-01T12:00:00Z");
    EXPECT_EQ(dates::iso8601(at(1772366400, 999999)), "2026-03-01T12:00:00Z");
    EXPECT_EQ(dates::iso8601(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(dates::iso8601(at(-1, 500000)), "1969-12-31T23:59:59Z");  // floors, never rounds up
    EXPECT_EQ(dates::iso8601(at(951782400)), "2000-02-29T00:00:00Z");
    EXPECT_EQ(dates::iso8601WithMilliseconds(at(1772366400, 123999)), "2026-03-01T12:00:00.123Z");
    EXPECT_EQ(dates::iso8601WithMilliseconds(at(1772366400)), "2026-03-01T12:00:00.000Z");
}

// Fractions past microseconds are cut, not rounded, so .123456789 gives 123456 µs. The offset is
// subtracted to reach UTC, so 14:30 at +02:30 equals 12:00Z. Offsets may be written as hh:mm, hhmm
// or hh.
TEST_F(DatesTest, ParsesZuluOffsetsAndFractions) {
    struct Case {
        const char* text;
        dates::TimePoint expected;
    };
    const Case cases[] = {
        {"2026-03-01T12:00:00Z", at(1772366400)},
        {"2026-03-01T12:00:00.5Z", at(1772366400, 500000)},
        {"2026-03-01T12:00:00.123456789Z", at(1772366400, 123456)},
        {"2026-03-01T14:30:00+02:30", at(1772366400)},
        {"2026-03-01T07:00:00-0500", at(1772366400)},
        {"2026-03-01T13:00:00+01", at(1772366400)},
        {"2026-03-01T12:00:00.25+00:00", at(1772366400, 250000)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
    };
    for (const auto& c : cases) {
        const auto parsed = dates::parseIso8601(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Beyond shape errors, the parser checks the day against the month and leap year and refuses hour
// 24 and second 60. It takes only an uppercase Z, allows nothing after the zone, and refuses an
// offset that moves the UTC time outside years 0000 to 9999.
TEST_F(DatesTest, RefusesMalformedDates) {
    const char* bad[] = {"", "2026-03-01", "2026-03-01T12:00:00", "2026-03-01 12:00:00Z", "2026-3-01T12:00:00Z",
                         "2026-02-30T12:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T12:00:00Z",
                         "2026-03-01T24:00:00Z", "2026-03-01T12:60:00Z", "2026-03-01T12:00:60Z",
                         "2026-03-01T12:00:00.Z", "2026-03-01T12:00:00ZZ", "2026-03-01T12:00:00+2",
                         "2026-03-01T12:00:00+24:00", "2026-03-01T12:00:00+01:60", "2026-03-01T12:00:00+01:0x",
                         "x2026-03-01T12:00:00Z", "2026-03-01T12:00:00z", "2026-03-01T12:00:00Z ",
                         // Offsets that carry the time outside the four-digit years.
                         "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:00-01:00"};
    for (const char* text : bad) EXPECT_FALSE(dates::parseIso8601(text).has_value()) << text;
}

TEST_F(DatesTest, RoundTrips) {
    for (const std::int64_t t : {std::int64_t{0}, std::int64_t{978307200}, std::int64_t{1772366400}, std::int64_t{4102444799}}) {
        const auto text = dates::iso8601(at(t));
        EXPECT_EQ(dates::parseIso8601(text), at(t)) << text;
    }
    for (const char* edge : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        const auto parsed = dates::parseIso8601(edge);
        ASSERT_TRUE(parsed.has_value()) << edge;
        EXPECT_EQ(dates::iso8601(*parsed), edge);
    }
    const auto withMillis = at(1772366400, 123000);
    EXPECT_EQ(dates::parseIso8601(dates::iso8601WithMilliseconds(withMillis)), withMillis);
}

// The reference epoch sits 978307200 seconds after the Unix epoch. Fractional seconds survive the
// double conversion, and negative values fall before the epoch.
TEST_F(DatesTest, ReferenceDateEpoch) {
    const auto reference = dates::parseIso8601("2001-01-01T00:00:00Z");
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(dates::secondsSinceReferenceDate(*reference), 0.0);
    EXPECT_EQ(dates::secondsSinceUnixEpoch(*reference), 978307200.0);
    EXPECT_EQ(dates::fromSecondsSinceReferenceDate(0), *reference);
    EXPECT_EQ(dates::iso8601(dates::fromSecondsSinceReferenceDate(794059200.25)), "2026-03-01T12:00:00Z");
    EXPECT_DOUBLE_EQ(dates::secondsSinceReferenceDate(at(1772366400, 250000)), 794059200.25);
    EXPECT_EQ(dates::fromSecondsSinceUnixEpoch(1.5), at(1, 500000));
    EXPECT_EQ(dates::fromSecondsSinceReferenceDate(-1), at(978307199));
}

// NaN maps to the Unix epoch, and huge magnitudes clamp instead of overflowing the time point.
TEST_F(DatesTest, OutOfRangeSecondsDoNotOverflow) {
    EXPECT_EQ(dates::fromSecondsSinceUnixEpoch(std::nan("")), at(0));
    EXPECT_GT(dates::fromSecondsSinceUnixEpoch(1e300), at(4102444800));
    EXPECT_LT(dates::fromSecondsSinceUnixEpoch(-1e300), at(-4102444800));
}

TEST_F(DatesTest, NowIsAfterTheReferenceDate) {
    EXPECT_GT(dates::secondsSinceReferenceDate(dates::now()), 0.0);
}

}  // namespace
}  // namespace corvane
