/*
 * Exercises the failure helpers. `reportFailure` writes a failure as text on the error stream, or
 * as one JSON envelope line on standard output. `runReporting` runs a body and turns a thrown
 * `CLIFailure` into a report followed by an `ExitCode` that carries the failure's status.
 * `printEnvelope` writes nothing when an envelope cannot be encoded. Each test builds its own
 * string streams so that output can be compared exactly.
 */
#include "cli/support/command_failure.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace corvane::cli {
namespace {

// The context is declared after the three streams, so they are constructed before it binds to
// them.
struct Streams {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    CommandContext context{out, err, in};
};

// A failure with code, message, hint, one next action and status 3; runReporting's ExitCode must
// carry that 3.
const CLIFailure stopped{"E020_PROXY_STOPPED", "Corvane is not reachable on 127.0.0.1:4000.",
                         "Run 'corvane start --port 4000' or 'corvane setup xcode'.",
                         {NextAction{.id = "start_proxy", .command = "corvane start --port 4000"}}, 3};

TEST(CommandFailureTest, TextFormWithAndWithoutHint) {
    Streams streams;
    reportFailure(stopped, "status", false, streams.context);
    EXPECT_EQ(streams.err.str(),
              "Error [E020_PROXY_STOPPED]: Corvane is not reachable on 127.0.0.1:4000.\n"
              "  Hint: Run 'corvane start --port 4000' or 'corvane setup xcode'.\n");
    EXPECT_EQ(streams.out.str(), "");
    // With no hint the text form is the single Error line, with no Hint line.
    EXPECT_EQ(failureText(CLIFailure{"E047", "No key."}), "Error [E047]: No key.\n");
}

TEST(CommandFailureTest, JsonFormIsOneEnvelopeLineOnStandardOutput) {
    Streams streams;
    reportFailure(stopped, "status", true, streams.context);
    EXPECT_EQ(streams.out.str(),
              R"({"command":"status","error":{"code":"E020_PROXY_STOPPED","message":"Corvane is not reachable on 127.0.0.1:4000.","recoverable":true,"suggestion":"Run 'corvane start --port 4000' or 'corvane setup xcode'."},"next_actions":[{"command":"corvane start --port 4000","destructive":false,"id":"start_proxy","kind":"cli"}],"ok":false,"schema_version":1})"
              "\n");
    EXPECT_EQ(streams.err.str(), "");
}

TEST(CommandFailureTest, RunReportingReportsAndEndsWithTheFailuresStatus) {
    Streams streams;
    try {
        runReporting(streams.context, "status", false, [] { throw stopped; });
        FAIL() << "runReporting must end the command";
    } catch (const ExitCode& exit) {
        EXPECT_EQ(exit.status, 3);
    }
    // The report is written before the ExitCode is thrown, so it is on the error stream once the
    // catch has run.
    EXPECT_TRUE(streams.err.str().starts_with("Error [E020_PROXY_STOPPED]"));

    Streams quiet;
    bool ran = false;
    EXPECT_NO_THROW(runReporting(quiet.context, "status", true, [&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(quiet.out.str(), "");
    // Exceptions other than CLIFailure pass through runReporting unchanged, and it prints nothing
    // for them.
    EXPECT_THROW(runReporting(quiet.context, "x", true, [] { throw std::runtime_error("disk"); }), std::runtime_error)
        << "other errors go to the entry point";
}

TEST(CommandFailureTest, EnvelopesThatCannotBeEncodedPrintNothing) {
    Streams streams;
    boost::json::object data;
    // JSON has no form for an infinite double, so this envelope cannot be encoded and nothing is
    // printed; the second call shows that the stream is still written to normally afterwards.
    data["value"] = std::numeric_limits<double>::infinity();
    printEnvelope(AgentEnvelope::forCommand("models", data), streams.context);
    EXPECT_EQ(streams.out.str(), "");
    printEnvelope(AgentEnvelope::forCommand("models", boost::json::object{{"n", 1}}), streams.context);
    EXPECT_EQ(streams.out.str(), R"({"command":"models","data":{"n":1},"next_actions":[],"ok":true,"schema_version":1})"
                                 "\n");
}

}  // namespace
}  // namespace corvane::cli
