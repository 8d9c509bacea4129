/*
 * Checks numbers::grouped, which writes an int64 with a comma between each group of three digits,
 * and numbers::parseDecimal, which accepts only an optional sign followed by ASCII digits within
 * the int64 range.
 */
#include "core/format/numbers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace corvane {
namespace {

TEST(NumbersTest, GroupsOfThree) {
    EXPECT_EQ(numbers::grouped(0), "0");
    EXPECT_EQ(numbers::grouped(999), "999");
    EXPECT_EQ(numbers::grouped(1000), "1,000");
    EXPECT_EQ(numbers::grouped(131072), "131,072");
    EXPECT_EQ(numbers::grouped(-1234567), "-1,234,567");
    // The int64 minimum, whose magnitude is one more than the int64 maximum, must still group
    // correctly.
    EXPECT_EQ(numbers::grouped(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

TEST(NumbersTest, ParseDecimalTakesOnlyASignAndDigits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // Leading zeros are allowed and both exact int64 bounds parse, while one past either bound,
    // whitespace, a lone sign, a second sign, a fraction, a hex prefix and trailing letters all
    // give nullopt.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(numbers::parseDecimal(entry.text), entry.expected);
    }
}

}  // namespace
}  // namespace corvane
