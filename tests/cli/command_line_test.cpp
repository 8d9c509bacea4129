// The entry point's error policy, driven in-process with commands made for the test.
#include "cli/root_command.hpp"

#include <gtest/gtest.h>

#include <CLI/App.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "cli/support/command_failure.hpp"

namespace corvane::cli {
namespace {

// `corvane probe --mode <word> [--json]` does what the word says.
void registerProbeCommand(CLI::App& parent, CommandContext& context) {
    // The options are bound to shared pointers, so their values outlive this registration function
    // and are still valid when the action runs after parsing.
    CLI::App* command = parent.add_subcommand("probe", "Test command.");
    auto mode = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    auto count = std::make_shared<int>(0);
    // `--mode` is required, so a run without it fails in the parser before any action runs.
    command->add_option("--mode", *mode)->required();
    command->add_option("--count", *count);
    command->add_flag("--json", *json);
    // "started" is written before runReporting, so every run that parses shows it on standard
    // output, even the failing ones; an empty standard output therefore means the action never
    // ran.
    context.setAction(command, [&context, mode, json, count] {
        context.out << "started\n";
        runReporting(context, "probe", *json, [&] {
            if (*mode == "ok") context.out << "done\n";
            // A hint and no explicit status; the cases expect this to end with status 1 and a Hint
            // line.
            if (*mode == "coded") throw CLIFailure("E001", "It failed.", "Try again.");
            // Status 3 is given explicitly and there is no hint, so the text form has no Hint
            // line.
            if (*mode == "stopped") throw CLIFailure("E020_PROXY_STOPPED", "Not running.", std::nullopt, {}, 3);
            if (*mode == "invalid") throw ValidationError("Bad combination.");
            if (*mode == "crash") throw std::runtime_error("disk full");
            if (*mode == "exit") throw ExitCode(0);
        });
    });
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The command table holds only the probe command, and both streams are fresh, so each case sees
// only its own output.
Outcome run(const std::vector<std::string>& arguments) {
    static constexpr RegisterCommand commands[] = {registerProbeCommand};
    std::ostringstream out, err;
    std::istringstream in;
    const int status = runCommandLine(commands, arguments, out, err, in);
    return {status, out.str(), err.str()};
}

TEST(CommandLineTest, OutcomesAndStatuses) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    // A CLIFailure reports its code and exits with its status; a ValidationError prints the
    // message, the probe's usage line and a help pointer, with status 64; any other exception
    // prints its message with status 1; ExitCode(0) ends quietly with 0. In JSON mode the failure
    // envelope follows "started" on standard output and the error stream stays empty.
    const std::vector<Case> cases{
        {{"probe", "--mode", "ok"}, 0, "started\ndone\n", ""},
        {{"probe", "--mode", "coded"}, 1, "started\n", "Error [E001]: It failed.\n  Hint: Try again.\n"},
        {{"probe", "--mode", "coded", "--json"},
         1,
         "started\n"
         R"({"command":"probe","error":{"code":"E001","message":"It failed.","recoverable":true,"suggestion":"Try again."},"next_actions":[],"ok":false,"schema_version":1})"
         "\n",
         ""},
        {{"probe", "--mode", "stopped"}, 3, "started\n", "Error [E020_PROXY_STOPPED]: Not running.\n"},
        {{"probe", "--mode", "invalid"},
         64,
         "started\n",
         "Error: Bad combination.\nUsage: corvane probe [<options>]\n  See 'corvane probe --help' for more information.\n"},
        {{"probe", "--mode", "crash"}, 1, "started\n", "Error: disk full\n"},
        {{"probe", "--mode", "exit"}, 0, "started\n", ""},
    };
    for (const Case& test : cases) {
        const Outcome result = run(test.arguments);
        // arguments[2] is the mode word, which names the case in failure messages.
        SCOPED_TRACE(test.arguments[2]);
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.err, test.err);
    }
}

TEST(CommandLineTest, ParserErrorsRunNothing) {
    // Each list fails in the parser: no --mode, --mode with no value, a --count that is not an
    // integer, an unknown option, and a stray positional word.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"probe"}, {"probe", "--mode"}, {"probe", "--mode", "ok", "--count", "many"},
          {"probe", "--mode", "ok", "--unknown"}, {"probe", "--mode", "ok", "stray"}}) {
        const Outcome result = run(arguments);
        EXPECT_EQ(result.status, 64) << arguments.back();
        EXPECT_EQ(result.out, "") << arguments.back();
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        // Even parser errors print the probe's usage line, so the parser knows which subcommand
        // was named.
        EXPECT_NE(result.err.find("Usage: corvane probe [<options>]\n"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace corvane::cli
