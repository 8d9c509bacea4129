#include "core/format/numbers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

TEST(NumbersTest, GroupsOfThree) {
    EXPECT_EQ(numbers::grouped(0), "0");
    EXPECT_EQ(numbers::grouped(999), "999");
    EXPECT_EQ(numbers::grouped(1000), "1,000");
    EXPECT_EQ(numbers::grouped(131072), "131,072");
    EXPECT_EQ(numbers::grouped(-1234567), "-1,234,567");
    EXPECT_EQ(numbers::grouped(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

}  // namespace
}  // namespace corvane
