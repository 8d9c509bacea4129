/*
 * Tests the static argument helpers of Main (validate, option, options, signedInteger,
 * engineArguments, currentExecutablePath, engineOverride) and the output of printEncoded.
 * validationMessage turns validate into a single string per case, where empty means accepted.
 */
#include "harness/cli/main.hpp"
#include "harness/core/error.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace wayloft {
namespace {

using corvane::testing::TempHome;

// Any WayloftError must be of kind commandFailed. Other exception types escape and fail the test.
std::string validationMessage(const Arguments& arguments, std::set<std::string, std::less<>> booleanFlags,
                              std::set<std::string, std::less<>> valueFlags, std::size_t maximum) {
    try {
        Main::validate(arguments, booleanFlags, valueFlags, maximum);
        return "";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.kind(), WayloftError::Kind::commandFailed);
        return error.message();
    }
}

TEST(ArgumentsTest, ValidationChecksTheShapeOfTheArguments) {
    struct Case {
        Arguments arguments;
        std::set<std::string, std::less<>> booleanFlags, valueFlags;
        std::size_t maximum;
        std::string message;
    };
    // A value flag needs a following word that does not start with '-', so "-5" counts as missing.
    // Flags may repeat. The first positional beyond maximum is named. Any other word starting with
    // '-' is unknown, including "-", "--", "--json=1" and differently cased flags, and an empty
    // string counts as a positional.
    const Case cases[] = {
        {{}, {}, {}, 0, ""},
        {{"--type"}, {}, {"--type"}, 0, "Missing value for --type"},
        {{"--type", "--json"}, {"--json"}, {"--type"}, 0, "Missing value for --type"},
        {{"--type", "-5"}, {}, {"--type"}, 0, "Missing value for --type"},
        {{"--type", "x"}, {}, {"--type"}, 0, ""},
        {{"--type", "x", "--type", "y"}, {}, {"--type"}, 0, ""},
        {{"x", "y"}, {}, {}, 1, "Unexpected argument 'y'."},
        {{"x"}, {}, {}, 1, ""},
        {{"x"}, {}, {}, 0, "Unexpected argument 'x'."},
        {{"-v"}, {"--json"}, {}, 0, "Unknown option '-v'."},
        {{"--json=1"}, {"--json"}, {}, 0, "Unknown option '--json=1'."},
        {{"-"}, {}, {}, 5, "Unknown option '-'."},
        {{"--"}, {}, {}, 5, "Unknown option '--'."},
        {{"--JSON"}, {"--json"}, {}, 0, "Unknown option '--JSON'."},
        {{""}, {}, {}, 1, ""},
        {{"", ""}, {}, {}, 1, "Unexpected argument ''."},
        // The first failure ends the walk.
        {{"y", "-z", "q"}, {}, {}, 0, "Unexpected argument 'y'."},
        // The boolean set is consulted first.
        {{"--both"}, {"--both"}, {"--both"}, 0, ""},
        {{"--json", "a", "--from", "b", "c"}, {"--json"}, {"--from"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "<none>" : c.arguments.front());
        EXPECT_EQ(validationMessage(c.arguments, c.booleanFlags, c.valueFlags, c.maximum), c.message);
    }
}

// Unlike validate, this takes the following word even when it starts with "--". A trailing
// occurrence or the "=value" form gives nullopt.
TEST(ArgumentsTest, OptionLookupTakesWhateverFollowsTheFirstOccurrence) {
    EXPECT_EQ(Main::option("--model", {"--model", "--json"}), "--json");
    EXPECT_EQ(Main::option("--model", {"a", "--model"}), std::nullopt);
    EXPECT_EQ(Main::option("--model", {"--model", "a", "--model", "b"}), "a");
    EXPECT_EQ(Main::option("--model", {"--model=a"}), std::nullopt);
    EXPECT_EQ(Main::option("--model", {}), std::nullopt);
    EXPECT_EQ(Main::option("--model", {"--model", ""}), "");
}

// Every occurrence takes the next word, including an occurrence that is itself another's value.
// Here the second "--reference" yields "--reference", the third yields "b" and the trailing one
// adds nothing.
TEST(ArgumentsTest, RepeatedOptionsAndSignedIntegers) {
    EXPECT_EQ(Main::options("--reference", {"--reference", "a", "x", "--reference", "--reference", "b", "--reference"}),
              (Arguments{"a", "--reference", "b"}));
    // An optional sign followed by digits within int64 is accepted. Suffixes, decimals, empty
    // text, a lone sign, leading spaces and overflow give nullopt.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"4096", 4096}, {"+4096", 4096}, {"-7", -7}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"12k", std::nullopt},
        {"1.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(Main::signedInteger(text), value) << text;
}

// --dir and --profile are dropped with the word after them, and --allow-unknown-images alone.
// "=value" forms pass through. In the "--dir", "--profile", "full" row, --dir swallows
// "--profile", so "full" survives.
TEST(ArgumentsTest, EngineArgumentsDropTheHarnessOptions) {
    struct Case {
        Arguments in, out;
    };
    const Case cases[] = {
        {{"--dir", "repo", "--profile", "lean", "--allow-unknown-images", "-m", "p/m"}, {"-m", "p/m"}},
        {{"run", "x", "--dir"}, {"run", "x"}},
        {{"--profile"}, {}},
        {{"--dir=x", "--profile=full", "--session", "s", "-c", "--fork"},
         {"--dir=x", "--profile=full", "--session", "s", "-c", "--fork"}},
        {{"--allow-unknown-images", "--allow-unknown-images", "a"}, {"a"}},
        {{"--dir", "--profile", "full"}, {"full"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Main::engineArguments(c.in), c.out);
}

TEST(ArgumentsTest, TheRunningProgramAndTheEngineOverride) {
    char buffer[4096];
    // readlink does not null-terminate, so the string is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Main::currentExecutablePath(), std::filesystem::canonical(std::string(buffer, n)).string());

    TempHome temp;
    // The variable comes back verbatim: unset gives nullopt, empty gives "", and surrounding
    // spaces are kept.
    temp.setEnv("WLFT_OPENCODE_PATH", std::nullopt);
    EXPECT_EQ(Main::engineOverride(), std::nullopt);
    temp.setEnv("WLFT_OPENCODE_PATH", "");
    EXPECT_EQ(Main::engineOverride(), "");
    temp.setEnv("WLFT_OPENCODE_PATH", " /opt/opencode ");
    EXPECT_EQ(Main::engineOverride(), " /opt/opencode ");
}

// Its toJSON uses encodeDate, letting the test see how printEncoded writes a date.
struct DatedRecord {
    std::string path;
    Date created;
};

boost::json::value toJSON(const DatedRecord& record, DateStyle style) {
    return boost::json::object{{"path", record.path}, {"created_at", encodeDate(record.created, style)}};
}

TEST(PrintEncodedTest, PrintsThePrettySortedFormWithANewline) {
    using namespace std::chrono;
    testing::internal::CaptureStdout();
    Main::printEncoded(AnyJSON::decode(R"({"b":{"z":3,"a":"x/y"},"a":[2.5,"\u0001\u00e9",[],{}],"c":3.0})"));
    Main::printEncoded(DatedRecord{"/r", sys_seconds{seconds{kReferenceDateUnixSeconds + 60}} + 250ms});
    Main::printEncoded(std::map<std::string, int>{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\n"
              "  \"a\" : [\n"
              "    2.5,\n"
              "    \"\\u0001\xC3\xA9\",\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"b\" : {\n"
              "    \"a\" : \"x\\/y\",\n"
              "    \"z\" : 3\n"
              "  },\n"
              "  \"c\" : 3\n"
              "}\n"
              "{\n"
              "  \"created_at\" : 60.25,\n"
              "  \"path\" : \"\\/r\"\n"
              "}\n"
              "{}\n");
}

}  // namespace
}  // namespace wayloft
