// The corvane program as users run it: the built binary, its output and exit status.
#include <gtest/gtest.h>

#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::runCorvane;

// The version goes alone to stdout, followed by a newline, and stderr stays empty.
TEST(RootCommandTest, VersionPrintsTheOneVersion) {
    testing::TempHome home;
    const auto result = runCorvane({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "1.20.0\n");
    EXPECT_EQ(result.err, "");
}

TEST(RootCommandTest, BareCorvanePrintsTheRootHelp) {
    testing::TempHome home;
    const auto bare = runCorvane({});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.err, "");
    EXPECT_NE(bare.out.find("Local AI proxy server for Xcode and agentic coding."), std::string::npos) << bare.out;
    const auto capabilities = bare.out.find("capabilities");
    const auto providers = bare.out.find("providers");
    ASSERT_NE(capabilities, std::string::npos);
    ASSERT_NE(providers, std::string::npos);
    EXPECT_LT(capabilities, providers) << "help lists the commands in registration order";
    EXPECT_EQ(bare.out.find("\n  help "), std::string::npos) << "the help command is not listed";

    // --help, -h and help with no topic each exit 0 and print exactly the same text as a bare run.
    for (const std::vector<std::string>& askHelp : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        const auto help = runCorvane(askHelp);
        EXPECT_EQ(help.status, 0) << askHelp[0];
        EXPECT_EQ(help.out, bare.out) << askHelp[0];
    }
}

// Status 64 is the sysexits usage code.
TEST(RootCommandTest, UsageErrorsExit64WithTheMessageAndUsageOnStandardError) {
    testing::TempHome home;
    struct Case {
        std::vector<std::string> arguments;
        std::string usage;
    };
    // Each case puts the offending word last, so the check can look for arguments.back() in the
    // message; usage is the usage line of the deepest command that was reached.
    const std::vector<Case> cases{
        {{"bogus"}, "Usage: corvane "},
        {{"capabilities", "--bogus"}, "Usage: corvane capabilities "},
        {{"providers", "list", "extra"}, "Usage: corvane providers list "},
        {{"--json"}, "Usage: corvane "},
        {{"help", "bogus"}, "Usage: corvane "},
    };
    for (const Case& test : cases) {
        const auto result = runCorvane(test.arguments);
        SCOPED_TRACE(test.arguments.back());
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "") << "a usage error runs nothing";
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        EXPECT_NE(result.err.find(test.arguments.back()), std::string::npos) << result.err;
        // The usage text begins on its own line after the error message.
        EXPECT_NE(result.err.find("\n" + test.usage), std::string::npos) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n"));
    }
}

// Naming a group with no subcommand prints that group's help and exits 0 rather than failing.
TEST(RootCommandTest, GroupWithoutSubcommandShowsItsHelp) {
    testing::TempHome home;
    const auto group = runCorvane({"providers"});
    EXPECT_EQ(group.status, 0);
    EXPECT_NE(group.out.find("Inspect provider metadata."), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("corvane providers"), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("list"), std::string::npos) << group.out;

    // help with a command path prints that command's help; the absence of a quoted providers key
    // shows the list command did not run.
    const auto help = runCorvane({"help", "providers", "list"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("corvane providers list"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("\"providers\""), std::string::npos) << "help does not run the command";
}

}  // namespace
}  // namespace corvane
