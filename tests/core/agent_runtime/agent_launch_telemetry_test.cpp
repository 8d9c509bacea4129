/*
 * Tests the launch journal. Each AgentLaunchTelemetryEvent is encoded as one compact JSON line
 * with a fixed key order. record appends that line to a newline-delimited file, creating the
 * folder with mode 0700 and the file with mode 0600. The tests cover round-trip decoding,
 * restoring privacy on an existing journal, whole lines from concurrent writer processes, the
 * default path beside the launch settings, and the FileError thrown when the folder cannot be
 * made.
 */
#include "core/agent_runtime/agent_launch_telemetry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

AgentLaunchSettings launchSettings() {
    AgentLaunchSettings settings;
    settings.port = 4100;
    settings.modelID = "glm-4.7";
    settings.upstreamLabel = "Z.ai / GLM";
    // providerID is set so the expected lines show it is left out of encoded events.
    settings.providerID = "zai";  // not part of an event
    return settings;
}

TEST(AgentLaunchTelemetryTest, LinesKeepTheirKeyOrderAndEscapeSlashes) {
    const auto at = dates::fromSecondsSinceReferenceDate(787000000.5);
    AgentLaunchSettings bare;
    bare.port = 4000;
    // Keys come as name, timestamp and port, then modelID, upstreamLabel and detail, each left out
    // when unset.
    EXPECT_EQ(encodedLine(AgentLaunchTelemetryEvent("launcher_started", at, bare)),
              R"({"name":"launcher_started","timestamp":787000000.5,"port":4000})");
    const AgentLaunchTelemetryEvent full("launcher_failed", at, launchSettings(), "exec /opt/x failed");
    const std::string line = encodedLine(full);
    EXPECT_EQ(line, R"({"name":"launcher_failed","timestamp":787000000.5,"port":4100,"modelID":"glm-4.7",)"
                    R"("upstreamLabel":"Z.ai \/ GLM","detail":"exec \/opt\/x failed"})");
    // Decoding the line gives back an event equal to the one encoded.
    EXPECT_EQ(agentLaunchTelemetryEventFromJson(json::parse(line)), full);
    // An object without a timestamp fails to decode with an exception.
    EXPECT_THROW(agentLaunchTelemetryEventFromJson(json::parse(R"({"name":"x","port":1})")), std::exception);
}

TEST(AgentLaunchTelemetryTest, RecordAppendsPrivateLines) {
    testing::TempHome home;
    const fs::path folder = home.root() / "fresh" / "corvane";
    const fs::path journal = folder / "agent-launches.ndjson";
    AgentLaunchTelemetry::record(AgentLaunchTelemetryEvent("launcher_started", dates::now(), launchSettings()),
                                 journal);
    EXPECT_EQ(testing::fileMode(folder), 0700u);
    EXPECT_EQ(testing::fileMode(journal), 0600u);
    auto written = testing::lines(testing::readAll(journal));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(agentLaunchTelemetryEventFromJson(json::parse(written[0])).name, "launcher_started");

    // A journal others could read is private again after one more event.
    ::chmod(journal.c_str(), 0644);
    // One more record on a 0644 journal sets it back to 0600 and appends a second line.
    AgentLaunchTelemetry::record(
        AgentLaunchTelemetryEvent("proxy_started", dates::now(), launchSettings(), "3 models"), journal);
    EXPECT_EQ(testing::fileMode(journal), 0600u);
    const std::string text = testing::readAll(journal);
    written = testing::lines(text);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(agentLaunchTelemetryEventFromJson(json::parse(written[1])).detail, "3 models");
}

TEST(AgentLaunchTelemetryTest, ConcurrentLaunchersEachLandWholeLines) {
    testing::TempHome home;
    const fs::path journal = home.root() / "j" / "agent-launches.ndjson";
    // The 3000-byte detail makes each line long enough that split writes would show up as broken
    // lines.
    const std::string detail(3000, 'd');
    const auto statuses = testing::runInChildren(8, [&](int index) {
        for (int round = 0; round < 20; ++round)
            AgentLaunchTelemetry::record(AgentLaunchTelemetryEvent("step-" + std::to_string(index), dates::now(),
                                                                   launchSettings(), detail),
                                         journal);
    });
    for (int status : statuses) EXPECT_EQ(status, 0);
    const auto written = testing::lines(testing::readAll(journal));
    // 8 children times 20 rounds must give exactly 160 lines, each parsing back with the full
    // detail, so no two appends interleave.
    ASSERT_EQ(written.size(), 160u);
    for (const auto& line : written) EXPECT_EQ(agentLaunchTelemetryEventFromJson(json::parse(line)).detail, detail);
}

TEST(AgentLaunchTelemetryTest, DefaultJournalSitsBesideTheLaunchSettings) {
    testing::TempHome home;
    const fs::path homePath = home.root() / "home";
    // An empty XDG_CONFIG_HOME uses home/.config and an absolute one is used directly, both
    // followed by corvane/agent-launches.ndjson.
    EXPECT_EQ(AgentLaunchTelemetry::defaultURL({{"XDG_CONFIG_HOME", ""}}, homePath),
              homePath / ".config" / "corvane" / "agent-launches.ndjson");
    EXPECT_EQ(AgentLaunchTelemetry::defaultURL({{"XDG_CONFIG_HOME", "/srv/c"}}, homePath),
              fs::path("/srv/c/corvane/agent-launches.ndjson"));

    // No target: the process environment decides.
    home.setEnv("XDG_CONFIG_HOME", "");
    // With no path given, record resolves the journal from the process environment set just above.
    AgentLaunchTelemetry::record(AgentLaunchTelemetryEvent("launcher_started", dates::now(), launchSettings()));
    EXPECT_EQ(testing::lines(testing::readAll(homePath / ".config" / "corvane" / "agent-launches.ndjson")).size(), 1u);
    EXPECT_EQ(testing::fileMode(homePath / ".config" / "corvane"), 0700u);
}

TEST(AgentLaunchTelemetryTest, AnUnwritableFolderThrows) {
    testing::TempHome home;
    const fs::path blocked = home.root() / "blocked";
    fs::create_directories(blocked);
    ::chmod(blocked.c_str(), 0500);
    // The folder is 0500, so creating corvane inside it is denied. The body returns 0 only for a
    // FileError carrying EACCES, 2 for another errno and 1 if nothing was thrown. It goes through
    // runUnprivileged because a privileged user would not be stopped by the mode.
    const int status = testing::runUnprivileged({home.root().string(), blocked.string()}, [&] {
        try {
            AgentLaunchTelemetry::record(AgentLaunchTelemetryEvent("launcher_started", dates::now(), launchSettings()),
                                         blocked / "corvane" / "agent-launches.ndjson");
        } catch (const files::FileError& error) {
            return error.errorNumber == EACCES ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    // A file where the folder should be fails the same way, whoever runs the test.
    testing::writeRaw(home.root() / "plain", "x");
    EXPECT_THROW(AgentLaunchTelemetry::record(
                     AgentLaunchTelemetryEvent("launcher_started", dates::now(), launchSettings()),
                     home.root() / "plain" / "agent-launches.ndjson"),
                 files::FileError);
}

}  // namespace
}  // namespace corvane
