/*
 * Checks how Main::run routes a command line. Launching words are rewritten before they reach the
 * injected launcher, while errors, help, version and capabilities output end without any launch.
 * RecordingLaunch supplies a launcher that stores the arguments and the home path it receives, so
 * each test can tell whether a launch happened and with what. Every test holds a TempHome for its
 * whole run, and the first test expects the services' home to be that root plus "wayloft".
 */
#include "harness/cli/main.hpp"
#include "harness/core/error.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::TempHome;

// Records one launch. Both fields stay empty when Main::run returns without launching, and the
// tests use that to prove no launch took place.
struct RecordingLaunch {
    std::optional<Arguments> arguments;
    std::optional<std::filesystem::path> home;
    Main::Launcher launcher() {
        // The lambda captures this, so the RecordingLaunch must outlive any run that calls the
        // launcher.
        return [this](const Arguments& given, Services& services) {
            arguments = given;
            home = services.paths.home();
        };
    }
};

TEST(DispatcherTest, LaunchesReceiveTheRewrittenArguments) {
    TempHome temp;
    struct Case {
        Arguments command;
        Arguments launched;
    };
    // Each pair maps a command as typed to what the launcher must receive. exec becomes run.
    // resume alone or followed by a flag becomes --continue. resume followed by a word becomes
    // --session with that word. Anything else passes through unchanged, including the empty
    // command and flag-like first words.
    const Case cases[] = {
        {{}, {}},
        {{"exec", "hi"}, {"run", "hi"}},
        {{"exec", "fix", "the", "tests", "--model", "p/m"}, {"run", "fix", "the", "tests", "--model", "p/m"}},
        {{"exec", "-x"}, {"run", "-x"}},
        {{"resume"}, {"--continue"}},
        {{"resume", "--fork"}, {"--continue", "--fork"}},
        {{"resume", "-c"}, {"--continue", "-c"}},
        {{"resume", "abc", "--fork"}, {"--session", "abc", "--fork"}},
        {{"resume", "abc", "--model", "p/m"}, {"--session", "abc", "--model", "p/m"}},
        {{"--version", "x"}, {"--version", "x"}},
        {{"-m", "p/m"}, {"-m", "p/m"}},
        {{"-"}, {"-"}},
        {{"--"}, {"--"}},
        {{"--help=x"}, {"--help=x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.empty() ? "<none>" : c.command.front());
        RecordingLaunch launch;
        Main::run(c.command, launch.launcher());
        ASSERT_TRUE(launch.arguments);
        EXPECT_EQ(*launch.arguments, c.launched);
        // In every case the launch sees the home at the TempHome root plus "wayloft".
        EXPECT_EQ(launch.home, temp.root() / "wayloft");
    }
}

TEST(DispatcherTest, WordsThatDoNotLaunchNeverReachTheLaunch) {
    TempHome temp;
    // A bare exec with no prompt, an unknown word, and threads, config or version given an extra
    // word all throw WayloftError before launching.
    for (const Arguments& command : {Arguments{"exec"}, Arguments{"frob"}, Arguments{"threads", "x"},
                                     Arguments{"config", "x"}, Arguments{"version", "x"}}) {
        RecordingLaunch launch;
        EXPECT_THROW(Main::run(command, launch.launcher()), WayloftError);
        EXPECT_FALSE(launch.arguments);
    }
    // Help, version and capabilities print to stdout. Capturing keeps that text out of the test
    // log, and the captured text is discarded afterwards.
    testing::internal::CaptureStdout();
    for (const Arguments& command : {Arguments{"--version"}, Arguments{"help"}, Arguments{"exec", "--help"},
                                     Arguments{"resume", "-h"}, Arguments{"--help"}, Arguments{"capabilities"}}) {
        RecordingLaunch launch;
        Main::run(command, launch.launcher());
        EXPECT_FALSE(launch.arguments);
    }
    testing::internal::GetCapturedStdout();
}

TEST(DispatcherTest, TheExecUsageIsTheErrorForAMissingPrompt) {
    TempHome temp;
    try {
        Main::run({"exec"}, [](const Arguments&, Services&) {});
        FAIL();
    } catch (const WayloftError& error) {
        // The thrown error must equal commandFailed wrapping exec's own usage text, and that text
        // starts with the usage line for a prompt.
        EXPECT_EQ(error, WayloftError::commandFailed(Main::commandUsage("exec")));
        EXPECT_TRUE(error.message().starts_with("Usage: wlft exec <prompt> "));
    }
}

}  // namespace
}  // namespace wayloft
