// The built wlft as users run it: what goes to which stream, with which status.
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;

// Expected help texts are read from golden/help under WAYLOFT_TEST_DIR.
const std::filesystem::path kGolden = std::filesystem::path(WAYLOFT_TEST_DIR) / "golden" / "help";

// Runs the built binary with these arguments and returns its exit status and captured standard
// output and error.
corvane::testing::ProcessResult wlft(const std::vector<std::string>& arguments) {
    return runProcess(WLFT_BINARY, arguments);
}

std::string golden(const std::string& name) {
    std::string text = readAll(kGolden / name);
    // An empty text fails the test and names the file, so an expected output can never be empty by
    // accident.
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

class WlftBinaryTest : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(WlftBinaryTest, VersionWords) {
    for (const char* word : {"--version", "version"}) {
        auto result = wlft({word});
        EXPECT_EQ(result.status, 0);
        // Both spellings print one line on standard output and nothing on standard error.
        EXPECT_EQ(result.out, "wlft 0.8.4\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(WlftBinaryTest, GeneralUsage) {
    const std::string usage = golden("usage.txt");
    for (const char* word : {"--help", "-h"}) {
        auto result = wlft({word});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, "");
    }
    // help alone ends with one empty line.
    auto help = wlft({"help"});
    EXPECT_EQ(help.status, 0);
    // The bare help word prints the usage text plus one extra newline, unlike --help and -h.
    EXPECT_EQ(help.out, usage + "\n");
}

TEST_F(WlftBinaryTest, TopicHelpByteForByte) {
    // Each topic word maps to its golden file. cc and claude share one, so both words must print
    // the same text.
    const std::pair<const char*, const char*> topics[] = {
        {"exec", "exec.txt"},         {"resume", "resume.txt"},
        {"threads", "threads.txt"},   {"continuity", "continuity.txt"},
        {"claude", "claude.txt"},     {"cc", "claude.txt"},
        {"zaz", "zaz.txt"},           {"orient", "orient.txt"},
        {"doctor", "doctor.txt"},     {"instrumentation", "instrumentation.txt"},
        {"route", "route.txt"},       {"telemetry", "telemetry.txt"},
        {"identity", "identity.txt"}, {"tutor", "tutor.txt"},
        {"update", "update.txt"},
    };
    for (const auto& [topic, file] : topics) {
        SCOPED_TRACE(topic);
        const std::string text = golden(file);
        // All three forms must match byte for byte; the third shows that words after -h are
        // ignored.
        for (const std::vector<std::string>& arguments : {std::vector<std::string>{"help", topic},
                                                          std::vector<std::string>{topic, "--help"},
                                                          std::vector<std::string>{topic, "-h", "more"}}) {
            auto result = wlft(arguments);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, text);
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(WlftBinaryTest, WordsWithoutATopicGetTheNoHelpTopicText) {
    // Real command words without a help topic, a wrong-case word, the empty word and an unknown
    // word all exit 0, with the text on standard output.
    for (const char* topic : {"config", "bearings", "claude-hook", "capabilities", "distribution", "session",
                              "engine", "skills", "setup", "help", "version", "Exec", "", "frob"}) {
        SCOPED_TRACE(topic);
        const std::string expected =
            std::string("No help topic for '") + topic + "'. Run `wlft help` for available commands.\n";
        std::vector<std::vector<std::string>> forms{{"help", topic}};
        // "help --help" asks for help on the topic "--help".
        if (std::string(topic) != "help") forms.push_back({topic, "--help"});
        for (const auto& arguments : forms) {
            auto result = wlft(arguments);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, expected);
        }
    }
    EXPECT_EQ(wlft({"help", "--help"}).out, "No help topic for '--help'. Run `wlft help` for available commands.\n");
}

TEST_F(WlftBinaryTest, FailuresGoToStandardErrorWithStatusOne) {
    const std::string execUsage = golden("exec.txt");
    const std::string unknownHint = "'. Run `wlft help` for available commands.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // A bare exec prints its usage text after the wlft: prefix. Command words are case sensitive,
    // an invalid byte is echoed back unchanged, and extra positionals and unknown options are
    // rejected. An option value that starts with a dash counts as missing.
    const Case cases[] = {
        {{"exec"}, "wlft: " + execUsage},
        {{"frob"}, "wlft: Unknown command 'frob" + unknownHint},
        {{"version", "x"}, "wlft: Unknown command 'version" + unknownHint},
        {{"Help"}, "wlft: Unknown command 'Help" + unknownHint},
        {{""}, "wlft: Unknown command '" + unknownHint},
        {{"caf\xff"}, "wlft: Unknown command 'caf\xff" + unknownHint},
        {{"threads", "x"}, "wlft: Unexpected argument 'x'.\n"},
        {{"setup", "--json"}, "wlft: Unknown option '--json'.\n"},
        {{"session", "--type"}, "wlft: Missing value for --type\n"},
        {{"session", "--type", "--json"}, "wlft: Missing value for --type\n"},
        {{"session", "status", "x"}, "wlft: Unexpected argument 'x'.\n"},
        {{"doctor", "--json=1"}, "wlft: Unknown option '--json=1'.\n"},
        {{"capabilities", "-"}, "wlft: Unknown option '-'.\n"},
        {{"capabilities", "--"}, "wlft: Unknown option '--'.\n"},
        {{"route", "--provider", "-x"}, "wlft: Missing value for --provider\n"},
        {{"config"}, "wlft: Usage: wlft config navigator [--mode active|model --provider <id> --model <id> "
                     "--max-output-tokens <n>]\n"},
        {{"config", "Navigator"}, "wlft: Usage: wlft config navigator [--mode active|model --provider <id> "
                                  "--model <id> --max-output-tokens <n>]\n"},
    };
    for (const auto& c : cases) {
        // Only the first argument labels a case, so cases sharing a command word are told apart by
        // the expected text in the failure.
        SCOPED_TRACE(c.arguments.front());
        auto result = wlft(c.arguments);
        // Every failure exits 1 and writes only to standard error.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(WlftBinaryTest, CapabilitiesPrintTheEightEntryObject) {
    // The object must match byte for byte: keys in this order, two-space indentation, ' : '
    // separators and a final newline.
    const std::string expected =
        "{\n"
        "  \"behavior_pack\" : 1,\n"
        "  \"claude_code\" : 1,\n"
        "  \"cockpit_signals\" : 1,\n"
        "  \"continuity\" : 2,\n"
        "  \"distribution\" : 1,\n"
        "  \"harness_adapters\" : 1,\n"
        "  \"instrumentation\" : 1,\n"
        "  \"session_lease\" : 1\n"
        "}\n";
    // The plain and --json forms print the same JSON.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"capabilities"}, std::vector<std::string>{"capabilities", "--json"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
