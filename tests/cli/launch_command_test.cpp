/*
 * Runs the launch command in a throwaway home against three targets that cannot be opened: no app
 * given, an app name, and a missing relative path. Each must exit 1 with an E033 line that repeats
 * the reported reason and always adds the same hint.
 */
#include "cli/commands/launch_command.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::runCorvane;

TEST(LaunchCommandTest, NothingCanBeOpenedGivesE033) {
    testing::TempHome home;
    struct Case {
        std::vector<std::string> arguments;
        std::string description;
    };
    const Case cases[] = {
        {{"launch"}, "The file /Applications/Xcode.app does not exist."},
        {{"launch", "--xcode", "Xcode"}, "Unable to find application named 'Xcode'"},
        {{"launch", "--xcode", "./Missing.app"}, "The file ./Missing.app does not exist."},
    };
    for (const auto& testCase : cases) {
        const auto result = runCorvane(testCase.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error [E033]: Failed to launch Xcode: " + testCase.description +
                                  "\n  Hint: Verify the path/app name and that Launch Services can open it.\n");
    }
    // The JSON form is checked once, with the app-name case: its error object carries E033 and is
    // marked recoverable.
    auto arguments = cases[1].arguments;
    arguments.push_back("--json");
    const auto json = runCorvane(arguments);
    EXPECT_EQ(json.status, 1);
    const auto error = json::tryParseObject(json.out).value().at("error").as_object();
    EXPECT_EQ(error.at("code"), "E033");
    EXPECT_EQ(error.at("recoverable"), true);
}

}  // namespace
}  // namespace corvane
