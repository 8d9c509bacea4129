/*
 * Tests writeJSON's output forms. The printed form kPrintedJSON indents nested values, sorts keys
 * at every depth and escapes slashes, while the default compact form keeps insertion order unless
 * options ask for sorting or escaping. Numbers use the shortest text that reads back as the same
 * value, strings escape control bytes and replace invalid UTF-8, and encodeDate gives either
 * ISO-8601 text or seconds from a reference instant. Round trips are checked by parsing the output
 * back through AnyJSON or boost::json.
 */
#include "harness/core/any_json.hpp"
#include "harness/core/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace wayloft {
namespace {

using namespace std::chrono;

TEST(JSONWriterTest, PrintedFormIsPrettySortedAtEveryDepthWithEscapedSlashes) {
    boost::json::object inner;
    inner["z"] = 1;
    inner["a"] = boost::json::array{3.0, 2.5, "a/b", boost::json::array{}, boost::json::object{}};
    boost::json::object outer;
    outer["path"] = "/usr/bin";
    outer["nested"] = inner;
    outer["flag"] = true;
    outer["none"] = nullptr;
    // The printed form uses two-space indentation and " : " between key and value, and empty
    // containers stay on one line as [] and {}.
    EXPECT_EQ(writeJSON(outer, kPrintedJSON),
              "{\n"
              "  \"flag\" : true,\n"
              "  \"nested\" : {\n"
              "    \"a\" : [\n"
              "      3,\n"
              "      2.5,\n"
              "      \"a\\/b\",\n"
              "      [],\n"
              "      {}\n"
              "    ],\n"
              "    \"z\" : 1\n"
              "  },\n"
              "  \"none\" : null,\n"
              "  \"path\" : \"\\/usr\\/bin\"\n"
              "}");
}

TEST(JSONWriterTest, CompactAndInsertionOrderOptions) {
    boost::json::object o;
    o["b"] = "x/y";
    o["a"] = boost::json::array{1, -0.0, 1e-7};
    // The default is compact, in insertion order, with slashes left as they are; -0.0 keeps its
    // sign as -0, and 1e-7 prints as 1e-07.
    EXPECT_EQ(writeJSON(o), R"({"b":"x/y","a":[1,-0,1e-07]})");
    EXPECT_EQ(writeJSON(o, {.sortedKeys = true}), R"({"a":[1,-0,1e-07],"b":"x/y"})");
    EXPECT_EQ(writeJSON(o, {.escapeSlashes = true}), R"({"b":"x\/y","a":[1,-0,1e-07]})");
    EXPECT_EQ(writeJSON(boost::json::object{}, kPrintedJSON), "{}");
    EXPECT_EQ(writeJSON(boost::json::array{}, kPrintedJSON), "[]");
}

TEST(JSONWriterTest, NumbersAreShortestRoundTripAndIntegralDoublesPrintAsIntegers) {
    struct Case {
        boost::json::value value;
        const char* text;
    };
    // Integral doubles print with no fraction up to 9007199254740991, the largest integer a double
    // holds exactly, while 1e300 switches to exponent form; int64 minimum and uint64 maximum print
    // exactly.
    const Case cases[] = {
        {3.0, "3"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {200000.0, "200000"},
        {9007199254740991.0, "9007199254740991"},
        {1e300, "1e+300"},
        {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
        {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeJSON(c.value), c.text);
        // Whatever the digits, they read back as the same number.
        EXPECT_EQ(AnyJSON::decode(writeJSON(c.value)), AnyJSON::fromJSON(c.value)) << c.text;
    }
    // NaN and infinity have no JSON form, so writeJSON throws domain_error, even when they sit
    // inside an array.
    EXPECT_THROW(writeJSON(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
    EXPECT_THROW(writeJSON(boost::json::array{std::numeric_limits<double>::infinity()}), std::domain_error);
}

TEST(JSONWriterTest, StringsEscapeControlsAndKeepOtherCharactersAsUTF8) {
    const std::string text = std::string("q\"b\\n\n t\t r\r f\f b\b nul") + '\0' + "\x1f \xC2\xB7 \xE2\x9C\xB5 \xF0\x9F\x98\x80";
    EXPECT_EQ(writeJSON(boost::json::value(text)),
              "\"q\\\"b\\\\n\\n t\\t r\\r f\\f b\\b nul\\u0000\\u001f \xC2\xB7 \xE2\x9C\xB5 \xF0\x9F\x98\x80\"");
    // Bytes that are not UTF-8 become U+FFFD so the output stays JSON.
    EXPECT_EQ(writeJSON(boost::json::value("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
    // Parsing the printed text gives back the original bytes, including the embedded NUL.
    boost::json::value back = boost::json::parse(writeJSON(boost::json::value(text), kPrintedJSON));
    EXPECT_EQ(back.as_string(), text);
}

TEST(JSONWriterTest, DatesTakeTheStyleTheCallerAsks) {
    const Date whole = sys_days{2026y / March / 1} + 12h;
    const Date fraction = sys_seconds{seconds{kReferenceDateUnixSeconds}} + 1500ms;
    EXPECT_EQ(writeJSON(encodeDate(whole, DateStyle::iso8601)), "\"2026-03-01T12:00:00Z\"");
    // referenceSeconds counts from kReferenceDateUnixSeconds: 1500 ms after it prints 1.5, and the
    // Unix epoch prints -978307200, so the reference lies 978307200 seconds after the epoch; whole
    // seconds print without a fraction.
    EXPECT_EQ(writeJSON(encodeDate(whole, DateStyle::referenceSeconds)), "794059200");
    EXPECT_EQ(writeJSON(encodeDate(fraction, DateStyle::referenceSeconds)), "1.5");
    EXPECT_EQ(writeJSON(encodeDate(sys_seconds{seconds{0}}, DateStyle::referenceSeconds)), "-978307200");
}

}  // namespace
}  // namespace wayloft
