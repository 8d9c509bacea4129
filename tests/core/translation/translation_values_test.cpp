/*
 * Tests the loose value readers used by translation. intValue accepts non-negative numbers,
 * truncating any fraction, and plain digit strings with an optional sign, up to 1000000000000.
 * nonEmptyString trims and refuses blank or non-string values. cacheFigures picks cache hit, miss
 * and write counts from whichever usage fields are present.
 */
#include "core/translation/translation_values.hpp"

#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane::AnthropicTranslator {
namespace {

struct IntCase {
    const char* json;
    std::optional<std::int64_t> expected;
};

class IntValueTest : public ::testing::TestWithParam<IntCase> {};

// Each table row parses its JSON text and compares intValue with the expected value; the text is
// printed on failure.
TEST_P(IntValueTest, ReadsLooseIntegers) {
    const auto value = json::parse(GetParam().json);
    EXPECT_EQ(intValue(&value), GetParam().expected) << GetParam().json;
}

// "-0.5" truncates to 0 and is accepted, while "-1" is refused. Strings must be bare digits with
// at most a leading sign: leading spaces, decimal points and a lone "+" are refused. 1000000000000
// is the largest accepted value.
INSTANTIATE_TEST_SUITE_P(Cases, IntValueTest,
                         ::testing::Values(IntCase{"12", 12}, IntCase{"0", 0}, IntCase{"-1", std::nullopt},
                                           IntCase{"12.9", 12}, IntCase{"-0.5", 0}, IntCase{"\"42\"", 42},
                                           IntCase{"\"+42\"", 42}, IntCase{"\"-0\"", 0}, IntCase{"\"-3\"", std::nullopt},
                                           IntCase{"\" 4\"", std::nullopt}, IntCase{"\"\"", std::nullopt},
                                           IntCase{"\"+\"", std::nullopt}, IntCase{"\"4.0\"", std::nullopt},
                                           IntCase{"1000000000000", 1000000000000}, IntCase{"1000000000001", std::nullopt},
                                           IntCase{"\"99999999999999999999999\"", std::nullopt},
                                           IntCase{"18446744073709551615", std::nullopt}, IntCase{"1e300", std::nullopt},
                                           IntCase{"true", std::nullopt}, IntCase{"null", std::nullopt}, IntCase{"[1]", std::nullopt}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(IntValue, AbsentIsAbsent) { EXPECT_EQ(intValue(nullptr), std::nullopt); }

TEST(NonEmptyString, TrimsAndRejectsBlank) {
    const auto a = json::parse("\" \\n x \\t\"");
    const auto b = json::parse("\"  \\n\"");
    const auto c = json::parse("5");
    EXPECT_EQ(nonEmptyString(&a), "x");
    EXPECT_EQ(nonEmptyString(&b), std::nullopt);
    EXPECT_EQ(nonEmptyString(&c), std::nullopt);
    EXPECT_EQ(nonEmptyString(nullptr), std::nullopt);
}

// The first case takes hits from cached_tokens, 30, ahead of cache_read_input_tokens, 5. Misses
// are 10 - 30 floored at 0. The last case takes an explicit miss count of 3 and reads writes from
// prompt_tokens_details.
TEST(CacheFigures, FirstPresentWinsAndMissesSubtractFloored) {
    auto figures = cacheFigures(json::parse(R"({"prompt_tokens":10,"cached_tokens":30,"cache_read_input_tokens":5})").as_object());
    EXPECT_EQ(figures.hits, 30);
    EXPECT_EQ(figures.misses, 0);
    figures = cacheFigures(json::parse(R"({"prompt_tokens":10,"cache_read_input_tokens":5})").as_object());
    EXPECT_EQ(figures.hits, 5);
    EXPECT_EQ(figures.misses, std::nullopt);  // Anthropic read counts never enter the subtraction
    figures = cacheFigures(json::parse(R"({"prompt_cache_miss_tokens":3,"input_tokens":10,"prompt_tokens_details":{"cache_write_tokens":4}})").as_object());
    EXPECT_EQ(figures.misses, 3);
    EXPECT_EQ(figures.writes, 4);
}

}  // namespace
}  // namespace corvane::AnthropicTranslator
