// Every word of the command table reaches a handler of its own in the built program.
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using corvane::testing::ProcessOptions;
using corvane::testing::runProcess;
using corvane::testing::TempHome;

TEST(CommandWordsTest, NoWordIsLeftUnbuilt) {
    TempHome home;
    const auto emptyPath = home.root() / "empty-path";
    std::filesystem::create_directories(emptyPath);
    ProcessOptions options;
    options.workingDirectory = home.root();
    options.timeout = std::chrono::seconds(30);
    // Nothing to launch or ask: no engine, no corvane, no Claude Code or Zaz on the path.
    options.environment = {{"PATH", emptyPath.string()},
                           {"WLFT_CORVANE_PATH", std::nullopt},
                           {"WLFT_OPENCODE_PATH", std::nullopt},
                           {"WLFT_CLAUDE_PATH", std::nullopt},
                           {"WLFT_ZAZ_PATH", std::nullopt}};
    const std::vector<std::string> words{
        "exec",         "config",  "threads",         "bearings", "continuity", "claude",   "cc",
        "claude-hook",  "zaz",     "resume",          "capabilities", "distribution", "session", "orient",
        "instrumentation", "engine", "doctor",        "identity", "skills",     "route",    "telemetry",
        "tutor",        "update",  "setup",           "help",     "version",    "--version"};
    for (const auto& word : words) {
        // setup downloads the engine from the build's archive source: the build whose source
        // is a local folder runs it.
        const auto result = runProcess(word == "setup" ? WLFT_STAND_IN_ENGINE_BINARY : WLFT_BINARY, {word}, options);
        EXPECT_FALSE(result.timedOut) << word;
        EXPECT_EQ(result.err.find("is not built yet"), std::string::npos) << word << ": " << result.err;
        EXPECT_EQ(result.err.find("Unknown command"), std::string::npos) << word << ": " << result.err;
    }
}

}  // namespace
