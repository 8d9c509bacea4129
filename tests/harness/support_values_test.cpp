// UUIDs, ISO 8601 dates, UTF-8 repair and the context profile.
#include "harness/core/context_profile.hpp"
#include "harness/core/date.hpp"
#include "harness/core/error.hpp"
#include "harness/core/unicode.hpp"
#include "harness/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace wayloft {
namespace {

using namespace std::chrono;

// Across 100 random ids, the upper-case text is 36 characters long and has version digit '4' at
// index 14 and a variant digit 8, 9, A or B at index 19. Both letter cases parse back to the same
// id, and all 100 ids are distinct.
TEST(UuidTest, RandomVersionFourAndTextForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid id = Uuid::random();
        std::string upper = id.upper();
        ASSERT_EQ(upper.size(), 36u);
        EXPECT_EQ(upper[14], '4');
        EXPECT_NE(std::string("89AB").find(upper[19]), std::string::npos);
        EXPECT_EQ(Uuid::parse(upper), id);
        EXPECT_EQ(Uuid::parse(id.lower()), id);
        seen.insert(upper);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Version bits are not checked; anything off the 8-4-4-4-12 shape is refused.
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000"));
    // Refused shapes are: empty, no hyphens, a non-hex 'g', an underscore in place of a hyphen,
    // and a braced form.
    for (const char* bad : {"", "0000000000000000000000000000000000000", "00000000-0000-0000-0000-00000000000g",
                            "00000000-0000-0000-0000_000000000000", "{00000000-0000-0000-0000-0000000000}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(DateTest, ISO8601WholeSecondsUTC) {
    // The value is 345 ms past noon. iso8601 drops the fraction, and parsing its output gives the
    // value floored to whole seconds.
    const Date date = sys_days{2026y / March / 1} + 12h + 345ms;
    EXPECT_EQ(iso8601(date), "2026-03-01T12:00:00Z");
    EXPECT_EQ(parseISO8601("2026-03-01T12:00:00Z"), floor<seconds>(date));
    // Refused inputs are: no trailing Z, 30 February, a space instead of T, hour 24, fractional
    // seconds, and text that is not a date.
    for (const char* bad : {"2026-03-01T12:00:00", "2026-02-30T12:00:00Z", "2026-03-01 12:00:00Z",
                            "2026-03-01T24:00:00Z", "2026-03-01T12:00:00.5Z", "x"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
}

TEST(UnicodeTest, InvalidSequencesBecomeReplacementCharacters) {
    // The UTF-8 encoding of the replacement character that each invalid sequence is turned into.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC2\xB7", "\xC2\xB7"},
        {"a\xff" "b", "a" + fffd + "b"},
        {"\xE2\x9C", fffd},                    // truncated at the end
        {"\xE2\x9C" "x", fffd + "x"},           // one replacement for the maximal subpart
        {"\xC0\xAF", fffd + fffd},              // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    // isValidUTF8 must agree with repair: input is valid exactly when repairedUTF8 returns it
    // unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::repairedUTF8(c.in), c.out);
        EXPECT_EQ(unicode::isValidUTF8(c.in), c.in == c.out);
    }
}

// A missing value defaults to lean. Only the exact lower-case words are accepted; case changes,
// blanks, padding and other words are refused.
TEST(ContextProfileTest, ParsesTheTwoRawValuesOnly) {
    EXPECT_EQ(parseContextProfile(std::nullopt), WayloftContextProfile::lean);
    EXPECT_EQ(parseContextProfile("lean"), WayloftContextProfile::lean);
    EXPECT_EQ(parseContextProfile("full"), WayloftContextProfile::full);
    for (const char* bad : {"FULL", "", " lean", "medium"}) {
        // parseContextProfile throws commandFailed with one fixed message for every bad word.
        // contextProfile instead returns an empty result for the same inputs.
        try {
            parseContextProfile(std::string_view(bad));
            ADD_FAILURE() << bad;
        } catch (const WayloftError& error) {
            EXPECT_EQ(error, WayloftError::commandFailed(
                                 "Unknown context profile. Use --profile lean or --profile full."));
        }
        EXPECT_FALSE(contextProfile(bad));
    }
    EXPECT_EQ(contextProfile("full"), WayloftContextProfile::full);
    EXPECT_EQ(rawValue(WayloftContextProfile::lean), "lean");
}

}  // namespace
}  // namespace wayloft
