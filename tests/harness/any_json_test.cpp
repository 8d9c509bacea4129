/*
 * Checks how AnyJSON decodes, compares, looks up, searches, converts and re-encodes values, and
 * how WayloftError and describeFailure phrase failures. Most tests are tables of cases run in a
 * loop, with SCOPED_TRACE or a streamed value to name the failing row.
 */
#include "harness/core/any_json.hpp"
#include "harness/core/error.hpp"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

namespace wayloft {
namespace {

// "1" and "\"1\"" must land in different kinds, and "-2.5e3" checks that a sign and an exponent
// still read as a number.
TEST(AnyJSONTest, DecodesEachValueAsItsOwnCase) {
    struct Case {
        const char* text;
        AnyJSON::Kind kind;
    };
    const Case cases[] = {
        {"true", AnyJSON::Kind::boolean}, {"false", AnyJSON::Kind::boolean}, {"1", AnyJSON::Kind::number},
        {"\"1\"", AnyJSON::Kind::string}, {"null", AnyJSON::Kind::null},     {"[]", AnyJSON::Kind::array},
        {"{}", AnyJSON::Kind::object},    {"-2.5e3", AnyJSON::Kind::number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AnyJSON::decode(c.text).kind(), c.kind);
    }
    // Members holding null are kept.
    AnyJSON withNull = AnyJSON::decode(R"({"a":null})");
    // An ASSERT rather than an EXPECT, so the dereference below never runs on nullptr.
    ASSERT_NE(withNull.value({"a"}), nullptr);
    EXPECT_TRUE(withNull.value({"a"})->isNull());
    // Integers above 2^64 still decode, as doubles.
    EXPECT_EQ(*AnyJSON::decode("18446744073709551616").numberValue(), 18446744073709551616.0);
}

TEST(AnyJSONTest, RefusesWhatIsNotJSONOrNestsTooDeep) {
    // One level past kMaxDepth must fail, while exactly kMaxDepth must decode. Together they pin
    // the limit as inclusive.
    const std::string tooDeep = std::string(AnyJSON::kMaxDepth + 1, '[') + std::string(AnyJSON::kMaxDepth + 1, ']');
    const std::string deepEnough = std::string(AnyJSON::kMaxDepth, '[') + std::string(AnyJSON::kMaxDepth, ']');
    // The inputs are: empty text, an unclosed object, a truncated literal, a number beyond double
    // range, a byte that is not valid UTF-8, a trailing comma, trailing text and too-deep nesting.
    // Each must raise AnyJSONDecodingError specifically.
    for (std::string text : {std::string(""), std::string("{"), std::string("nul"), std::string("1e400"),
                             std::string("\"\xff\""), std::string("[1,]"), std::string("{} x"), tooDeep}) {
        // Only the first 20 characters are traced, which keeps the deep case readable.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_THROW(AnyJSON::decode(text), AnyJSONDecodingError);
    }
    EXPECT_EQ(AnyJSON::decode(deepEnough).kind(), AnyJSON::Kind::array);
}

// Kind takes part in the comparison, so true differs from 1 and "1" differs from 1. Numbers
// compare by value (1 equals 1.0), objects ignore key order but not extra keys, and arrays keep
// their order.
TEST(AnyJSONTest, EqualityComparesCaseAndPayload) {
    EXPECT_NE(AnyJSON::boolean(true), AnyJSON::number(1));
    EXPECT_EQ(AnyJSON::number(1), AnyJSON::decode("1.0"));
    EXPECT_EQ(AnyJSON::decode(R"({"a":[1,{"b":null}],"c":"x"})"), AnyJSON::decode(R"({"c":"x","a":[1,{"b":null}]})"));
    EXPECT_NE(AnyJSON::decode("[1,2]"), AnyJSON::decode("[2,1]"));
    EXPECT_NE(AnyJSON::decode(R"({"a":1})"), AnyJSON::decode(R"({"a":1,"b":1})"));
    EXPECT_NE(AnyJSON::string("1"), AnyJSON::number(1));
    EXPECT_EQ(AnyJSON::null(), AnyJSON::decode("null"));
}

// value(path) descends through object keys only. An array on the path, or a path that continues
// past a number, gives nullptr instead of searching further. An empty path returns the receiver's
// own address.
TEST(AnyJSONTest, ValueAtFollowsObjectKeysOnly) {
    AnyJSON status = AnyJSON::decode(R"({"limits":{"context":200000},"list":[{"context":1}]})");
    ASSERT_NE(status.value({"limits", "context"}), nullptr);
    EXPECT_EQ(*status.value({"limits", "context"}), AnyJSON::number(200000));
    EXPECT_EQ(status.value(std::vector<std::string>{"limits", "context"})->integerValue(), 200000);
    EXPECT_EQ(status.value({"limits", "missing"}), nullptr);
    EXPECT_EQ(status.value({"list", "context"}), nullptr);
    EXPECT_EQ(status.value({"limits", "context", "deeper"}), nullptr);
    EXPECT_EQ(status.value({}), &status);

    AnyJSON limitsArray = AnyJSON::decode(R"({"limits":[{"context":200000}]})");
    EXPECT_EQ(limitsArray.value({"limits", "context"}), nullptr);
}

// Matching is whole-string and case-sensitive on string values at any depth. Keys, prefixes and
// numbers never match. An empty array contains nothing, but a lone empty string contains "".
TEST(AnyJSONTest, ContainsLooksForWholeStringValuesAnywhere) {
    AnyJSON models = AnyJSON::decode(R"({"data":[{"id":"p/m","n":1},{"id":"q"}],"only-key":true})");
    EXPECT_TRUE(models.contains("p/m"));
    EXPECT_TRUE(models.contains("q"));
    EXPECT_FALSE(models.contains("only-key"));  // keys are not values
    EXPECT_FALSE(models.contains("P/M"));
    EXPECT_FALSE(models.contains("p/"));
    EXPECT_FALSE(models.contains("1"));
    EXPECT_FALSE(AnyJSON::decode("[]").contains(""));
    EXPECT_TRUE(AnyJSON::string("").contains(""));
}

// A value comes back only for whole numbers inside int64. 2^63 is one past INT64_MAX and gives
// nullopt, while -2^63 is exactly INT64_MIN. Strings and booleans give nullopt even when they look
// numeric.
TEST(AnyJSONTest, IntegerAndStringValues) {
    struct Case {
        AnyJSON value;
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {AnyJSON::number(3.0), 3},
        {AnyJSON::number(-3.0), -3},
        {AnyJSON::number(3.5), std::nullopt},
        {AnyJSON::number(1e300), std::nullopt},
        {AnyJSON::number(9223372036854775808.0), std::nullopt},
        {AnyJSON::number(-9223372036854775808.0), INT64_MIN},
        {AnyJSON::string("3"), std::nullopt},
        {AnyJSON::boolean(true), std::nullopt},
    };
    // The encoded value is streamed on failure to show which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.value.integerValue(), c.integer) << c.value.encoded();
    EXPECT_EQ(AnyJSON::string("x").stringValue(), "x");
    EXPECT_EQ(AnyJSON::number(1).stringValue(), std::nullopt);
}

// Integers are written without a decimal point and 1e300 as 1e+300. The last check is a round trip
// through decode.
TEST(AnyJSONTest, WritesNumbersReadFromOtherProgramsUnchanged) {
    AnyJSON value = AnyJSON::decode(R"({"a":200000,"b":2.5,"c":[true,null,"x/y"],"d":-7,"e":1e300})");
    EXPECT_EQ(value.encoded(), R"({"a":200000,"b":2.5,"c":[true,null,"x/y"],"d":-7,"e":1e+300})");
    EXPECT_EQ(AnyJSON::decode(value.encoded()), value);
}

// Each factory yields fixed text. Equality covers both kind and payload, so two checksum
// mismatches that differ only in the actual digest are unequal.
TEST(WayloftErrorTest, MessagesAndEquality) {
    EXPECT_STREQ(WayloftError::unsupportedArchitecture("ppc").what(), "Unsupported architecture: ppc");
    EXPECT_STREQ(WayloftError::commandFailed("As is.").what(), "As is.");
    EXPECT_STREQ(WayloftError::invalidJSON("/x/state.json").what(), "Invalid JSON from /x/state.json");
    EXPECT_STREQ(WayloftError::incompatibleCorvane("old").what(), "Incompatible Corvane runtime: old");
    EXPECT_STREQ(WayloftError::checksumMismatch("aa", "bb").what(), "Checksum mismatch (expected aa, got bb)");
    EXPECT_STREQ(WayloftError::missingEngine().what(), "OpenCode is not installed. Run `wlft engine install`.");
    EXPECT_EQ(WayloftError::commandFailed("x"), WayloftError::commandFailed("x"));
    EXPECT_NE(WayloftError::commandFailed("x"), WayloftError::invalidJSON("x"));
    EXPECT_NE(WayloftError::checksumMismatch("a", "b"), WayloftError::checksumMismatch("a", "c"));
    // The errno text is appended, so EEXIST reads "File exists".
    EXPECT_STREQ(WayloftError::fileFailure("update the link", "/x/l", EEXIST).what(),
                 "Could not update the link /x/l: File exists");
    EXPECT_STREQ(WayloftError::malformedJSON("/x/s.json", "syntax error").what(), "Invalid JSON in /x/s.json: syntax error");
}

// filesystem_error becomes "Could not …" followed by one or two paths (joined by "to") and the
// reason. With no paths, only the first letter is capitalised. Boost JSON failures, thrown or
// wrapped in system_error, reduce to their message, and other exceptions pass what() through.
TEST(WayloftErrorTest, LibraryFailuresReadWithoutTheLibrarysInternals) {
    const auto exists = std::make_error_code(std::errc::file_exists);
    boost::system::error_code parse;
    boost::json::parse("{", parse);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { throw std::filesystem::filesystem_error("cannot create symlink", "/s/lease.json", "/s/current.json", exists); },
         "Could not create symlink /s/lease.json to /s/current.json: File exists"},
        {[&] { throw std::filesystem::filesystem_error("cannot remove", "/s/x", exists); }, "Could not remove /s/x: File exists"},
        {[&] { throw std::filesystem::filesystem_error("odd failure", exists); }, "Odd failure: File exists"},
        {[&] { boost::json::parse("{"); }, "incomplete JSON"},
        {[&] { throw boost::system::system_error(parse); }, "incomplete JSON"},
        {[] { throw WayloftError::commandFailed("As is."); }, "As is."},
        {[] { throw std::runtime_error("Plain words"); }, "Plain words"},
    };
    for (const auto& [fail, expected] : cases) {
        try {
            fail();
            // Reached only when the lambda did not throw, and the expected text identifies the
            // row.
            ADD_FAILURE() << expected;
        } catch (const std::exception& error) {
            EXPECT_EQ(describeFailure(error), expected);
        }
    }
}

}  // namespace
}  // namespace wayloft
