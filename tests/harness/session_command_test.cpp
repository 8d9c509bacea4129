// `wlft session` through the built wlft: the lease of a running stand-in engine, its signals.
#include "harness/core/session/session_manager.hpp"
#include "json_output.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <signal.h>

namespace wayloft {
namespace {

using corvane::testing::namesIn;
using corvane::testing::ProcessResult;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
namespace fs = std::filesystem;

// Usage texts go to stderr with the "wlft: " prefix and a trailing newline.
const std::string kSessionUsage =
    "wlft: Usage: wlft session status|signal --type retrace|waypoint|prepare-landing [--json]\n";
const std::string kSignalUsage = "wlft: Usage: wlft session signal --type retrace|waypoint|prepare-landing [--json]\n";
const Uuid kSession = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

class SessionCommandTest : public ::testing::Test {
protected:
    // A test that left the child running has it killed and reaped here. A value of -1 means no
    // child.
    ~SessionCommandTest() override {
        if (engine > 0) {
            ::kill(engine, SIGKILL);
            corvane::testing::waitProcess(engine);
        }
    }
    // Runs the built wlft binary as a separate process and captures its status and output.
    ProcessResult wlft(const std::vector<std::string>& arguments) { return runProcess(WLFT_BINARY, arguments); }

    TempHome home;
    // The test's own manager writes the lease under these paths, where the wlft process reads it.
    WayloftPaths paths{home.root() / "wayloft"};
    int engine = -1;
};

TEST_F(SessionCommandTest, UsageTexts) {
    // A missing subcommand, a misspelt one, or --json alone each fail with status 1, print the
    // general usage and write nothing to stdout.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"session"}, std::vector<std::string>{"session", "stat"},
          std::vector<std::string>{"session", "--json"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kSessionUsage);
    }
    // A missing --type, a wrong-case type or an unknown type print the narrower signal usage
    // instead.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"session", "signal"}, std::vector<std::string>{"session", "signal", "--type", "Retrace"},
          std::vector<std::string>{"session", "signal", "--type", "landing"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, kSignalUsage);
    }
}

TEST_F(SessionCommandTest, StatusAndSignalsFollowTheLiveLease) {
    // No lease: inactive, no "lease", the same JSON with and without --json.
    auto idle = wlft({"session", "status"});
    EXPECT_EQ(idle.status, 0) << idle.err;
    // Status is printed as JSON with sorted keys even without --json, and the flag changes
    // nothing.
    EXPECT_EQ(idle.out, "{\n  \"acknowledged_signals\" : 0,\n  \"active\" : false,\n  \"pending_signals\" : 0\n}\n");
    EXPECT_EQ(wlft({"session", "status", "--json"}).out, idle.out);
    auto refused = wlft({"session", "signal", "--type", "waypoint"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "wlft: No live Wayloft session is active\n");

    // A stand-in engine that runs while the test talks to its session.
    engine = corvane::testing::startProcess({"/bin/sleep", "60"});
    ProcessRunner runner;
    // The lease is written with the child's pid, using a real process runner so its recorded start
    // token matches what the wlft process sees.
    WayloftSessionManager(paths, runner)
        .begin(kSession, home.root(), WayloftSessionMode::normal, WayloftHarness::opencode, std::nullopt, engine,
               std::chrono::system_clock::now());

    auto live = testing::outputObject(wlft({"session", "status"}));
    EXPECT_EQ(live.at("active"), true);
    EXPECT_EQ(live.at("lease").at("session_id"), boost::json::value(kSession.upper()));
    EXPECT_EQ(live.at("lease").at("pid"), engine);

    auto queued = wlft({"session", "signal", "--type", "waypoint"});
    ASSERT_EQ(queued.status, 0) << queued.err;
    auto signal = testing::outputObject(queued);
    EXPECT_EQ(signal.at("type"), "waypoint");
    EXPECT_EQ(signal.at("state"), "pending");
    EXPECT_EQ(signal.at("session_id"), boost::json::value(kSession.upper()));
    EXPECT_TRUE(signal.at("created_at").is_number());
    EXPECT_FALSE(signal.contains("delivered_at"));
    const auto pending = paths.sessions() / kSession.lower() / "pending";
    // The signal id from the output names its file in the pending folder, spelled in lower case.
    const std::string id(signal.at("id").as_string());
    EXPECT_EQ(namesIn(pending), std::vector<std::string>{Uuid::parse(id)->lower() + ".json"});
    // A queued signal shows up at once in the pending count.
    EXPECT_EQ(testing::outputObject(wlft({"session", "status"})).at("pending_signals"), 1);

    // Once the engine is gone the lease is still shown, ended.
    ::kill(engine, SIGKILL);
    corvane::testing::waitProcess(engine);
    // Cleared after reaping so the destructor does not kill a pid that may since have been reused.
    engine = -1;
    auto ended = testing::outputObject(wlft({"session", "status"}));
    EXPECT_EQ(ended.at("active"), false);
    // The lease is still reported, but with activity "ended", and signals are refused.
    EXPECT_EQ(ended.at("lease").at("activity"), "ended");
    EXPECT_EQ(wlft({"session", "signal", "--type", "retrace"}).err, "wlft: No live Wayloft session is active\n");
}

}  // namespace
}  // namespace wayloft
