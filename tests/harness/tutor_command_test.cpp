// `wlft tutor` as users run it.
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#ifdef WLFT_BINARY
namespace {

using corvane::testing::fileMode;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// Read once at static initialization from the golden help file. It is compared byte for byte with
// both the usage error text and the help output.
const std::string kUsage = readAll(fs::path(WAYLOFT_TEST_DIR) / "golden" / "help" / "tutor.txt");

// Each test gets a fresh temporary home. config and file are where the tests expect the binary to
// keep the tutor settings inside it.
class TutorCommandTest : public ::testing::Test {
protected:
    // Puts "tutor" in front of every argument list, so wlft({"status"}) runs `WLFT_BINARY tutor
    // status`.
    corvane::testing::ProcessResult wlft(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"tutor"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runProcess(WLFT_BINARY, all);
    }

    TempHome home;
    fs::path config = home.root() / "wayloft" / ".wayloft" / "config";
    fs::path file = config / "tutor.json";
};

TEST_F(TutorCommandTest, StatusEnableDisable) {
    // Without a settings file, status reports the defaults (disabled, openrouter, automatic) and
    // creates no folder.
    auto status = wlft({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out,
              "Tutor: disabled (openrouter, automatic)\n"
              "Advisor: ~anthropic/claude-opus-latest\n"
              "Worker:  ~anthropic/claude-haiku-latest\n");
    EXPECT_FALSE(fs::exists(home.root() / "wayloft"));

    // "+7" is accepted as 7, as the JSON below shows. Enabling writes the file with mode 0600
    // inside a 0700 folder.
    auto enable = wlft({"enable", "--required", "--worker-web", "--worker-max-tool-calls", "+7"});
    EXPECT_EQ(enable.status, 0) << enable.err;
    EXPECT_EQ(enable.out,
              "Tutor: enabled (openrouter, required)\n"
              "Advisor: ~anthropic/claude-opus-latest\n"
              "Worker:  ~anthropic/claude-haiku-latest + web\n");
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(fileMode(config), 0700u);
    EXPECT_NE(readAll(file).find("\"~anthropic/claude-haiku-latest\""), std::string::npos);

    // The keys come out in alphabetical order and '/' is escaped as "\/". Limits not given on the
    // command line keep their defaults: the advisor 4096 tokens and 3 tool calls, the worker 2048
    // tokens, and a 90-second timeout.
    auto json = wlft({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\n"
              "  \"advisor\" : {\n"
              "    \"max_completion_tokens\" : 4096,\n"
              "    \"max_tool_calls\" : 3,\n"
              "    \"model\" : \"~anthropic\\/claude-opus-latest\"\n"
              "  },\n"
              "  \"backend\" : \"openrouter\",\n"
              "  \"consultation_policy\" : \"required\",\n"
              "  \"enabled\" : true,\n"
              "  \"schema_version\" : 1,\n"
              "  \"upstream_timeout_seconds\" : 90,\n"
              "  \"worker\" : {\n"
              "    \"max_completion_tokens\" : 2048,\n"
              "    \"max_tool_calls\" : 7,\n"
              "    \"model\" : \"~anthropic\\/claude-haiku-latest\"\n"
              "  },\n"
              "  \"worker_web_access\" : true\n"
              "}\n");

    // Disabling only flips enabled. The policy, web access and limits set earlier all survive, as
    // the next status shows.
    auto disable = wlft({"disable", "--json"});
    EXPECT_EQ(disable.status, 0);
    EXPECT_NE(disable.out.find("\"enabled\" : false"), std::string::npos);
    EXPECT_NE(disable.out.find("\"max_tool_calls\" : 7"), std::string::npos) << "limits kept";
    auto after = wlft({"status"});
    EXPECT_EQ(after.out,
              "Tutor: disabled (openrouter, required)\n"
              "Advisor: ~anthropic/claude-opus-latest\n"
              "Worker:  ~anthropic/claude-haiku-latest + web\n");
}

// Every refusal must exit 1 with empty stdout and a "wlft: " prefixed error, and must leave the
// stored file byte for byte unchanged. Word errors print the full usage: no word, an extra word,
// an option on disable, a leading option, or a capitalized word.
TEST_F(TutorCommandTest, RefusalsLeaveTheFileAsItWas) {
    ASSERT_EQ(wlft({"enable", "--advisor-model", "a/b"}).status, 0);
    const std::string stored = readAll(file);
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{}, kUsage},
        {{"status", "extra"}, kUsage},
        {{"disable", "--required"}, kUsage},
        {{"--json"}, kUsage},
        {{"Status"}, kUsage},
        {{"enable", "--worker-max-tool-calls", "26"}, "Tutor worker max tool calls must be between 1 and 25\n"},
        {{"enable", "--advisor-model", "--json"}, "Tutor option --advisor-model requires a value\n"},
        {{"enable", "--upstream-timeout-seconds", "soon"}, "Tutor upstream timeout requires a number of seconds\n"},
        {{"enable", "--required", "--automatic"}, "Choose either --automatic or --required, not both\n"},
        {{"enable", "--fast"}, "Unknown Tutor option: --fast\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "<none>" : c.arguments.back());
        auto result = wlft(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "wlft: " + c.err);
        EXPECT_EQ(readAll(file), stored);
    }
}

TEST_F(TutorCommandTest, ABrokenFileFailsEveryWordButTheHelpOption) {
    // An empty file fails to parse ("in"). Valid JSON that lacks required fields fails decoding
    // instead ("from").
    const std::pair<std::string, std::string> damaged[] = {
        {"", "Invalid JSON in " + file.string() + ": incomplete JSON"},
        {"{\"enabled\": true}", "Invalid JSON from " + file.string()},
    };
    for (const auto& [broken, message] : damaged) {
        writeRaw(file, broken);
        // Every one of these fails with the file's error, including words that would otherwise
        // print usage or help. The broken file is never rewritten.
        const std::vector<std::vector<std::string>> words{{"status"}, {"enable"}, {"disable"}, {"help"}, {}, {"frob"}};
        for (const auto& arguments : words) {
            auto result = wlft(arguments);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "wlft: " + message + "\n");
            EXPECT_EQ(readAll(file), broken) << "never overwritten";
        }
        // Only the --help option bypasses the damaged file and prints the usage.
        auto help = wlft({"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, kUsage);
    }
    // With the file gone, the "help" word succeeds again and prints the same usage.
    fs::remove(file);
    auto help = wlft({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kUsage);
}

}  // namespace
#endif
