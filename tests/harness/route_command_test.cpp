// `wlft route` and `wlft telemetry` through the built wlft and a recording corvane.
#include "fake_corvane.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::ProcessResult;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using testing::FakeCorvane;
namespace fs = std::filesystem;

// Printed for every command that needs corvane when its capabilities lack one of these contracts.
const std::string kIncompatible =
    "wlft: Incompatible Corvane runtime: the shared route, attribution, metadata and usage contracts are required; "
    "run wlft doctor --json\n";
const std::string kRouteUsage = "wlft: Usage: wlft route status|set --provider <id> --model <id> [--json]\n";

class RouteCommandTest : public ::testing::Test {
protected:
    // Every wlft run in these tests finds the recording fake through this variable.
    void SetUp() override { home.setEnv("WLFT_CORVANE_PATH", corvane.path().string()); }

    ProcessResult wlft(const std::vector<std::string>& arguments) { return runProcess(WLFT_BINARY, arguments); }
    // Holds the session sources for telemetry: the "current" file and the "current.json" lease.
    fs::path sessions() const { return home.root() / "wayloft" / ".wayloft" / "sessions"; }
    // The calls after discovery's "--version" and "capabilities --json".
    std::vector<std::string> commandCalls() const {
        std::vector<std::string> calls;
        for (const auto& call : corvane.calls())
            if (call != "--version" && call != "capabilities --json") calls.push_back(call);
        return calls;
    }

    TempHome home;
    // Declared after home, so its bin folder lies inside the temporary root.
    FakeCorvane corvane{home.root() / "bin"};
};

TEST_F(RouteCommandTest, StatusAndSetPrintTheProgramsJSON) {
    // Keyed "route-status", so this reply answers every "route status" call that follows.
    corvane.reply("route-status", R"({"reachable":true,"port":4100,"base_url":"http://127.0.0.1:4100/v1"})");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"route", "status"}, std::vector<std::string>{"route", "status", "--json"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        // The reply is parsed and printed again, not passed through: slashes come out escaped and
        // the keys in another order.
        EXPECT_EQ(result.out,
                  "{\n  \"base_url\" : \"http:\\/\\/127.0.0.1:4100\\/v1\",\n  \"port\" : 4100,\n"
                  "  \"reachable\" : true\n}\n");
    }
    // Both runs ask corvane for --json, whether or not the user gave it.
    EXPECT_EQ(commandCalls(), (std::vector<std::string>{"route status --json", "route status --json"}));

    corvane.reply("route-set", R"({"applied":{"model":"m","provider":"p"}})");
    auto set = wlft({"route", "set", "--model", "m", "--provider", "p"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "{\n  \"applied\" : {\n    \"model\" : \"m\",\n    \"provider\" : \"p\"\n  }\n}\n");
    // Provider comes first whatever order the user gave, and port 4000 is added because none was
    // given.
    EXPECT_EQ(commandCalls().back(), "route set --provider p --model m --port 4000 --json");
}

TEST_F(RouteCommandTest, UsageErrorsRunNoRouteCommand) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"route"}, std::vector<std::string>{"route", "set", "--provider", "p"},
          std::vector<std::string>{"route", "set", "--model", "m"}, std::vector<std::string>{"route", "ensure"},
          std::vector<std::string>{"route", "--json"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kRouteUsage);
    }
    // A usage error stops wlft before any route command reaches corvane.
    EXPECT_TRUE(commandCalls().empty());
}

TEST_F(RouteCommandTest, FailuresOfTheProgram) {
    // An error line on standard output with an empty standard error is what the user sees.
    corvane.reply("route-status", "Route is not configured\n", 1);
    auto failed = wlft({"route", "status"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "wlft: Route is not configured\n\n");

    // Status 0 but cut-off JSON is still a failure, and the message names the full command that
    // was run.
    corvane.reply("route-status", "{\"port\":", 0);
    auto broken = wlft({"route", "status"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "wlft: Invalid JSON from route status --json\n");

    corvane.reply("telemetry", "not json", 0);
    writeRaw(sessions() / "current", "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The session id is read in lower case from the file and passed to corvane in upper case.
    EXPECT_EQ(wlft({"telemetry"}).err, "wlft: Invalid JSON from telemetry --client wayloft --session-id "
                                       "0F8FAD5B-D9CB-469F-A165-70867728950E --json\n");
}

TEST_F(RouteCommandTest, WithoutACompatibleProgramNothingElseRuns) {
    // Capabilities without the usage contract make wlft stop before parsing further, so even the
    // bare "route" reports incompatibility instead of usage.
    corvane.reply("capabilities", FakeCorvane::capabilitiesWithoutUsage);
    writeRaw(sessions() / "current", "0f8fad5b-d9cb-469f-a165-70867728950e");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"route", "status"}, std::vector<std::string>{"route"},
          std::vector<std::string>{"telemetry"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kIncompatible);
    }
    EXPECT_TRUE(commandCalls().empty());

    // No program at all is said so, not called incompatible.
    home.setEnv("WLFT_CORVANE_PATH", (home.root() / "missing").string());
    EXPECT_EQ(wlft({"telemetry"}).err, "wlft: No corvane program runs at " + (home.root() / "missing").string() +
                                           " (WLFT_CORVANE_PATH). Name a working one there, or unset it and run "
                                           "`corvane runtime activate`.\n");
}

TEST_F(RouteCommandTest, TelemetryTakesTheLeaseElseTheCurrentFile) {
    corvane.reply("telemetry", R"({"requests":3})");
    // With no session source, telemetry fails with status 1 and corvane is never asked.
    auto none = wlft({"telemetry"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "wlft: No Wayloft session is active\n");

    // Not a UUID, or no regular file: still no session.
    writeRaw(sessions() / "current", "not-a-uuid\n");
    EXPECT_EQ(wlft({"telemetry"}).err, "wlft: No Wayloft session is active\n");
    fs::remove(sessions() / "current");
    fs::create_directories(sessions() / "current");
    EXPECT_EQ(wlft({"telemetry"}).err, "wlft: No Wayloft session is active\n");
    fs::remove(sessions() / "current");
    EXPECT_TRUE(commandCalls().empty());

    // The leading space and the trailing CRLF are trimmed before the UUID is parsed.
    writeRaw(sessions() / "current", " 0f8fad5b-d9cb-469f-a165-70867728950e\r\n");
    auto fromFile = wlft({"telemetry", "--json"});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, "{\n  \"requests\" : 3\n}\n");
    EXPECT_EQ(commandCalls().back(),
              "telemetry --client wayloft --session-id 0F8FAD5B-D9CB-469F-A165-70867728950E --json");

    // A lease wins over the file, also when its process is long gone.
    writeRaw(sessions() / "current.json",
             R"({"schema_version":2,"session_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","pid":999999,)"
             R"("process_start_token":"pid-999999","repository":"/r","mode":"normal",)"
             R"("started_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z","activity":"idle",)"
             R"("wayloft_version":"0.8.4","behavior_pack_version":"9","capabilities":{}})");
    EXPECT_EQ(wlft({"telemetry"}).status, 0);
    // The id now comes from the lease, not from the file written earlier.
    EXPECT_EQ(commandCalls().back(),
              "telemetry --client wayloft --session-id 7C9E6679-7425-40DE-944B-E07FC1F90AE7 --json");
}

}  // namespace
}  // namespace wayloft
