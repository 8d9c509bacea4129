// The cockpit plug-in text run by node the way the engine loads it: a stub client whose
// executeCommand records the commands, and a lease and signal folders in a temporary home.
#include "harness/core/engine/wayloft_cockpit_plugin.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// Sends the events named on the command line (two "idle" at once for "idles", and for
// "retry=<attempt>@<ms>" a failed model call whose next attempt comes <ms> from now), the
// engine rejecting the command "waypoint"; prints the commands run, "abort" for an aborted
// session, and "threw" for a hook that failed.
constexpr const char* kDriver = R"JS(
const { WayloftCockpit } = await import(process.argv[2]);
const ran = [];
const client = {
  tui: { executeCommand: async ({ body }) => {
    ran.push(body.command);
    if (body.command === "waypoint") throw new Error("rejected");
  } },
  session: { abort: async ({ path }) => { ran.push(`abort ${path.id}`); } },
};
const hooks = await WayloftCockpit({ client });
for (const step of process.argv.slice(3)) {
  const [type, sessionID] = step.split("=");
  try {
    if (type === "retry") {
      const [attempt, after] = sessionID.split("@").map(Number);
      const status = { type: "retry", attempt, message: "Route down.", next: Date.now() + after };
      await hooks.event({ event: { type: "session.status", properties: { sessionID: "ses_r", status } } });
    } else if (type === "idles") {
      const idle = { event: { type: "session.idle", properties: {} } };
      await Promise.all([hooks.event(idle), hooks.event(idle)]);
    } else {
      await hooks.event({ event: { type, properties: sessionID ? { session: { id: sessionID } } : {} } });
    }
  } catch {
    ran.push("threw");
  }
}
process.stdout.write(ran.join(","));
)JS";

// Each test gets a fresh TempHome with the plug-in source and the driver script written into it.
// Steps run in a separate node process per call, so state carries between calls only through the
// lease, pending and acknowledged paths. The fixture never creates those paths itself; tests that
// need them write files there, and the plug-in is expected to create the acknowledged folder.
class CockpitPluginTest : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the test body too, so no test runs without node. The plug-in is
    // written from the compiled-in source, which keeps the test in step with what the engine
    // loads.
    void SetUp() override {
        if (!corvane::testing::commandExists("node")) GTEST_SKIP() << "node is not installed";
        writeRaw(plugin, std::string(WayloftCockpitPlugin::source));
        writeRaw(driver, kDriver);
    }

    // Use this when the run must succeed: a non-zero exit is reported with the child's stderr.
    // Callers then check out, which holds the driver's comma-joined command list.
    corvane::testing::ProcessResult events(const std::vector<std::string>& steps, bool withVariables = true) {
        auto result = run(steps, withVariables);
        EXPECT_EQ(result.status, 0) << result.err;
        return result;
    }
    // The argument order matters: the driver imports argv[2] as the plug-in and treats argv[3]
    // onward as steps. For example, steps {"idles"} give "node driver.mjs wayloft-cockpit.js
    // idles".
    corvane::testing::ProcessResult run(const std::vector<std::string>& steps, bool withVariables,
                                        std::optional<std::string> unattended = std::nullopt) {
        std::vector<std::string> arguments{"node", driver.string(), plugin.string()};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        corvane::testing::ProcessOptions options;
        // The no-variables branch unsets the lease and acknowledged variables but sets the pending
        // folder to an empty string. An empty value must therefore count as absent, which
        // WithoutItsVariablesItDoesNothing relies on.
        if (withVariables)
            options.environment = {{"WLFT_SESSION_LEASE", lease.string()},
                                   {"WLFT_SIGNAL_PENDING_DIR", pending.string()},
                                   {"WLFT_SIGNAL_ACK_DIR", acknowledged.string()}};
        else
            options.environment = {
                {"WLFT_SESSION_LEASE", std::nullopt}, {"WLFT_SIGNAL_PENDING_DIR", ""}, {"WLFT_SIGNAL_ACK_DIR", std::nullopt}};
        // This is set on every run, so the default nullopt is the same value the no-variables
        // branch uses for the variables it leaves out.
        options.environment["WLFT_UNATTENDED"] = unattended;
        // Going through env lets "node" be found on PATH, with the options' environment applied.
        return corvane::testing::runProcess("/usr/bin/env", arguments, options);
    }

    TempHome home;
    fs::path plugin = home.root() / "config" / "plugins" / "wayloft-cockpit.js";
    fs::path driver = home.root() / "driver.mjs";
    fs::path lease = home.root() / "sessions" / "lease-1.json";
    fs::path pending = home.root() / "sessions" / "s" / "pending";
    fs::path acknowledged = home.root() / "sessions" / "s" / "acknowledged";
};

TEST_F(CockpitPluginTest, EventsMirrorIntoTheLease) {
    // The existing lease carries fields the plug-in does not own, such as pid 7. The checks below
    // show they are kept while activity, updated_at and engine_session_id are rewritten.
    writeRaw(lease, R"({"schema_version":2,"activity":"starting","updated_at":"2025-01-01T00:00:00Z","pid":7})");
    events({"session.created=ses_1"});
    auto record = boost::json::parse(readAll(lease)).as_object();
    EXPECT_EQ(record.at("activity"), "idle");
    EXPECT_EQ(record.at("engine_session_id"), "ses_1");
    EXPECT_EQ(record.at("pid"), 7);
    const std::string updated(record.at("updated_at").as_string());
    // 24 characters is a UTC timestamp with milliseconds, as in the example.
    EXPECT_EQ(updated.size(), 24u) << updated;  // 2025-01-31T09:30:00.125Z
    EXPECT_TRUE(updated.ends_with("Z"));
    const std::string text = readAll(lease);
    // The rewrite keeps the existing key order, appends new keys such as engine_session_id at the
    // end, uses two-space indentation and ends with a newline.
    EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 2,\n  \"activity\": \"idle\",")) << text;
    EXPECT_TRUE(text.ends_with("\"engine_session_id\": \"ses_1\"\n}\n")) << text;
    EXPECT_EQ(fileMode(lease), 0600u);

    // Each event type runs in its own process against the same lease, so each check sees the
    // previous run's write.
    const std::pair<const char*, const char*> mapped[] = {{"session.status", "thinking"},
                                                          {"permission.asked", "waiting_permission"},
                                                          {"tool.execute.before", "tool"},
                                                          {"session.error", "error"}};
    for (const auto& [type, activity] : mapped) {
        events({type});
        EXPECT_EQ(boost::json::parse(readAll(lease)).at("activity"), activity) << type;
    }
    // An event without an id keeps the one recorded; unknown types leave the lease alone.
    EXPECT_EQ(boost::json::parse(readAll(lease)).at("engine_session_id"), "ses_1");
    const std::string before = readAll(lease);
    // "toString" and "constructor" are names every plain JavaScript object inherits. A lookup in
    // an object-keyed table would match them, so they must still count as unknown types and leave
    // the bytes untouched.
    events({"message.updated", "toString", "constructor"});
    EXPECT_EQ(readAll(lease), before);

    // A corrupt lease stays corrupt; a deleted one is not made again.
    writeRaw(lease, "{corrupt");
    // The plug-in neither rewrites nor repairs a lease it cannot parse.
    events({"session.idle"});
    EXPECT_EQ(readAll(lease), "{corrupt");
    fs::remove(lease);
    // The lease is only updated and never created, so removing it stops mirroring.
    events({"session.created=ses_2"});
    EXPECT_FALSE(fs::exists(lease));
}

TEST_F(CockpitPluginTest, IdleDeliversPendingSignalsOnce) {
    // The files are written out of name order. b is a supported type, and a is one the driver's
    // executeCommand rejects. c has an unknown type, d has no type, e is not valid JSON, f is
    // valid JSON but not an object, and notes.txt is not a .json file.
    writeRaw(pending / "b.json", R"({"schema_version":1,"id":"b","type":"retrace","state":"pending"})");
    writeRaw(pending / "a.json", R"({"schema_version":1,"id":"a","type":"waypoint","state":"pending"})");
    writeRaw(pending / "c.json", R"({"id":"c","type":"landing","state":"pending"})");
    writeRaw(pending / "d.json", R"({"id":"d","state":"pending"})");
    writeRaw(pending / "e.json", "[1, 2");
    writeRaw(pending / "f.json", "[1]");
    writeRaw(pending / "notes.txt", "stays");

    // Two idle events at once: each signal runs once, in name order.
    auto result = events({"idles"});
    // a runs before b because of name order. Each runs once even though two idle handlers run at
    // the same time, and c to f never reach executeCommand.
    EXPECT_EQ(result.out, "waypoint,retrace");
    // Every .json file leaves pending whatever its outcome; only the non-.json file stays.
    EXPECT_EQ(namesIn(pending), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(fileMode(acknowledged), 0700u);
    EXPECT_EQ(namesIn(acknowledged),
              (std::vector<std::string>{"a.json", "b.json", "c.json", "d.json", "e.json", "f.json"}));

    auto acknowledgement = [&](const char* name) { return boost::json::parse(readAll(acknowledged / name)).as_object(); };
    auto delivered = acknowledgement("b.json");
    EXPECT_EQ(delivered.at("state"), "delivered");
    // delivered_at uses the same 24-character millisecond UTC form as the lease.
    EXPECT_EQ(delivered.at("delivered_at").as_string().size(), 24u);
    const std::string deliveredText = readAll(acknowledged / "b.json");
    // "state" keeps its place, "delivered_at" comes last.
    EXPECT_TRUE(deliveredText.starts_with("{\n  \"schema_version\": 1,\n  \"id\": \"b\",\n  \"type\": \"retrace\",\n"
                                          "  \"state\": \"delivered\",\n  \"delivered_at\": \""))
        << deliveredText;
    // The engine's refusal keeps the signal's fields.
    auto rejected = acknowledgement("a.json");
    // A rejection is acknowledged as failed, with the error rendered the way JavaScript
    // stringifies an Error ("Error: rejected"), while type and the other fields stay.
    EXPECT_EQ(rejected.at("state"), "failed");
    EXPECT_EQ(rejected.at("message"), "Error: rejected");
    EXPECT_EQ(rejected.at("type"), "waypoint");
    EXPECT_EQ(acknowledgement("c.json").at("message"), "Error: unsupported signal landing");
    // A missing type shows up as "undefined" in the message.
    EXPECT_EQ(acknowledgement("d.json").at("message"), "Error: unsupported signal undefined");
    // What is no JSON object becomes the minimal record, in this order.
    for (const char* name : {"e.json", "f.json"}) {
        const std::string text = readAll(acknowledged / name);
        // id is the file name's first character, so "e.json" gives "e".
        const std::string id(name, 1);
        EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"id\": \"" + id +
                                     "\",\n  \"state\": \"failed\",\n  \"message\": "))
            << text;
    }
}

// Each file is dangerous to read whole. a points at an endless device, b is a FIFO that would
// block a reader, and c holds 2 << 20 = 2097152 padding bytes plus its wrapper. The lease is also
// a symlink to the endless device.
TEST_F(CockpitPluginTest, FilesThatAreNoSmallJSONFileAreRefusedUnread) {
    fs::create_directories(pending);
    fs::create_symlink("/dev/zero", pending / "a.json");
    ::mkfifo((pending / "b.json").c_str(), 0600);
    writeRaw(pending / "c.json", "{\"type\":\"retrace\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
    fs::create_symlink("/dev/zero", lease);
    auto result = events({"session.idle"});
    // c names a supported type, yet nothing runs, so it is refused before its contents are read.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(namesIn(pending).empty());
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        auto record = boost::json::parse(readAll(acknowledged / name)).as_object();
        EXPECT_EQ(record.at("state"), "failed") << name;
        // Four fields make up the minimal record (schema_version, id, state, message), so nothing
        // from the file's content was copied in.
        EXPECT_EQ(record.size(), 4u) << name;
    }
    // The lease symlink is left in place, neither followed for writing nor replaced.
    EXPECT_TRUE(fs::is_symlink(lease));
}

TEST_F(CockpitPluginTest, AFailedPassGoesToTheEngineAndKeepsTheSignals) {
    writeRaw(pending / "a.json", R"({"type":"retrace"})");
    // A regular file where the acknowledged folder should be makes the pass fail. The hook then
    // throws to the engine, and the driver prints "threw".
    writeRaw(acknowledged, "not a folder");
    EXPECT_EQ(events({"session.idle"}).out, "threw");
    EXPECT_EQ(namesIn(pending), std::vector<std::string>{"a.json"});
    // The next idle event after the cause is gone delivers it.
    fs::remove(acknowledged);
    // The earlier failure left the signal in pending, so once the cause is gone a later idle still
    // delivers it.
    EXPECT_EQ(events({"session.idle"}).out, "retrace");
    EXPECT_TRUE(namesIn(pending).empty());
}

TEST_F(CockpitPluginTest, AnUnattendedRunGivesUpOnAFailingRoute) {
    struct Case {
        const char* name;
        std::optional<std::string> unattended;
        std::vector<std::string> steps;
        const char* ran;
        int status;
    };
    // Unattended mode is on only for the value "1". At attempt 5 it aborts, and a next attempt
    // 61000 ms away (over a minute) also aborts. An attempt of 1 resets the count, so two pairs of
    // attempts 1 and 2 never abort. Without the variable, or with "0", even attempt 7 only waits.
    const Case cases[] = {
        {"the fifth failed attempt", "1", {"retry=1@2000", "retry=2@4000", "retry=3@8000", "retry=4@16000", "retry=5@32000"},
         "abort ses_r", 1},
        {"a retry planned past a minute", "1", {"retry=1@2000", "retry=2@61000"}, "abort ses_r", 1},
        {"a new call starts a new count", "1", {"retry=1@2000", "retry=2@4000", "retry=1@2000", "retry=2@4000"}, "", 0},
        {"a run someone watches", std::nullopt,
         {"retry=1@2000", "retry=2@4000", "retry=3@8000", "retry=4@16000", "retry=5@32000", "retry=6@64000",
          "retry=7@128000"},
         "", 0},
        {"another value", "0", {"retry=5@32000"}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // run is called directly instead of events because an abort is expected to end node with
        // status 1.
        auto result = run(c.steps, true, c.unattended);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.ran);
        // On abort, the retry status's message is written to stderr after a "wlft: " prefix;
        // otherwise stderr stays empty.
        EXPECT_EQ(result.err, c.status ? "wlft: Route down.\n" : "");
    }
}

TEST_F(CockpitPluginTest, WithoutItsVariablesItDoesNothing) {
    writeRaw(lease, "{}");
    writeRaw(pending / "a.json", R"({"type":"retrace"})");
    // With the variables absent, neither a session event nor an idle event touches the lease, the
    // pending signal or the acknowledged folder.
    auto result = events({"session.created=ses_1", "session.idle"}, false);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readAll(lease), "{}");
    EXPECT_EQ(namesIn(pending), std::vector<std::string>{"a.json"});
    EXPECT_FALSE(fs::exists(acknowledged));
}

}  // namespace
}  // namespace wayloft
