// The live session lease and the cockpit signal queue, with a fake `ps` that reports a start
// time per pid (or fails), in a temporary harness home.
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/session/session_manager.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// Answers the manager's start-time queries without running ps. It checks the exact executable,
// environment and argument count of every call, reads the pid from the last argument, and counts
// calls. It throws ENOENT when ps is marked missing and exits with status 1 for an unknown pid.
class FakePs final : public CommandRunning {
public:
    CommandResult run(const fs::path& executable, const std::vector<std::string>& arguments,
                      const std::optional<Environment>& environment) override {
        ++calls;
        EXPECT_EQ(executable, "/bin/ps");
        EXPECT_EQ(environment, (Environment{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}}));
        EXPECT_EQ(arguments.size(), 4u);
        if (missing) throw std::system_error(ENOENT, std::generic_category(), "cannot run /bin/ps");
        auto found = starts.find(std::stoi(arguments.back()));
        if (found == starts.end()) return {1, "", ""};
        return {0, "  " + found->second + "\n", ""};
    }

    std::map<int, std::string> starts;
    bool missing = false;
    int calls = 0;
};

const Uuid kSession = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
// 2025-01-31 09:30 UTC, the same instant as the start text the tests give ps, and 1738315800
// seconds after the epoch.
const Date kNow = std::chrono::sys_days{std::chrono::January / 31 / 2025} + std::chrono::hours(9) +
                  std::chrono::minutes(30);

class SessionManagerTest : public ::testing::Test {
public:
    fs::path sessions() const { return home.root() / ".wayloft" / "sessions"; }
    // Lease files are named by the lower-case session id and the pid, so each launch process has
    // its own file.
    fs::path leaseFile(int pid) const { return sessions() / ("lease-" + kSession.lower() + "-" + std::to_string(pid) + ".json"); }
    WayloftSessionLease begin(int pid, std::optional<std::string> harnessSession = std::nullopt) {
        // The repository is given with "." and ".." steps, and begin must reduce it to home/repo.
        return manager.begin(kSession, home.root() / "repo" / "." / "sub" / "..", WayloftSessionMode::normal,
                             WayloftHarness::opencode, harnessSession, pid, kNow);
    }

    TempHome home;
    FakePs ps;
    // ps is declared before the manager, which is built from it.
    WayloftSessionManager manager{WayloftPaths(home.root()), ps};
};

TEST_F(SessionManagerTest, BeginWritesTheLeaseAndItsPointers) {
    ps.starts[4242] = "Fri Jan 31 09:30:00 2025";
    auto lease = begin(4242);
    // The token is ps's output with the padding removed.
    EXPECT_EQ(lease.processStartToken, "Fri Jan 31 09:30:00 2025");
    EXPECT_EQ(lease.repository, (home.root() / "repo").string());

    const std::string text = readAll(leaseFile(4242));
    EXPECT_EQ(fileMode(leaseFile(4242)), 0600u);
    // The lease is written with sorted keys, starts in activity "starting", and has
    // second-resolution UTC dates.
    EXPECT_TRUE(text.starts_with("{\n  \"activity\" : \"starting\",\n  \"behavior_pack_version\" : \"9\",")) << text;
    EXPECT_NE(text.find("\"started_at\" : \"2025-01-31T09:30:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"session_id\" : \"" + kSession.upper() + "\""), std::string::npos);
    // The writer escapes "/" as "\/"; the plug-in's rewrite below uses plain slashes and must
    // still be read.
    EXPECT_NE(text.find("\\/repo\""), std::string::npos) << "slashes are escaped";
    // Neither session id key is written until there is a value for it.
    EXPECT_EQ(text.find("harness_session_id"), std::string::npos);
    EXPECT_EQ(text.find("engine_session_id"), std::string::npos);
    EXPECT_EQ(boost::json::parse(text).at("capabilities").as_object().size(), 8u);

    // current.json is a symbolic link to the live lease file, while current holds the upper-case
    // id as plain text.
    EXPECT_TRUE(fs::is_symlink(sessions() / "current.json"));
    EXPECT_EQ(fs::read_symlink(sessions() / "current.json"), leaseFile(4242));
    EXPECT_EQ(readAll(sessions() / "current"), kSession.upper());
    EXPECT_EQ(fileMode(sessions() / "current"), 0600u);
    EXPECT_EQ(fileMode(sessions() / kSession.lower()), 0700u);
    EXPECT_TRUE(fs::is_directory(sessions() / kSession.lower() / "pending"));
    EXPECT_TRUE(fs::is_directory(sessions() / kSession.lower() / "acknowledged"));

    auto status = manager.status();
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.lease, lease);

    // The engine gets the lease path, both signal folders and the harness name.
    auto environment = manager.environment(lease);
    EXPECT_EQ(environment, (Environment{
                               {"WLFT_SESSION_LEASE", leaseFile(4242).string()},
                               {"WLFT_SIGNAL_PENDING_DIR", (sessions() / kSession.lower() / "pending").string()},
                               {"WLFT_SIGNAL_ACK_DIR", (sessions() / kSession.lower() / "acknowledged").string()},
                               {"WLFT_HARNESS", "opencode"},
                           }));
    // A lease with no harness is treated as opencode, and the claude-code spelling is used for
    // claudeCode.
    lease.harness.reset();
    EXPECT_EQ(manager.environment(lease).at("WLFT_HARNESS"), "opencode");
    lease.harness = WayloftHarness::claudeCode;
    EXPECT_EQ(manager.environment(lease).at("WLFT_HARNESS"), "claude-code");
}

TEST_F(SessionManagerTest, LivenessFollowsTheStartToken) {
    struct Case {
        const char* name;
        std::function<void(SessionManagerTest&)> change;
        bool active;
    };
    // Liveness needs ps to report the same start text as the stored token. An exited process, a
    // reused pid and a missing ps all count as not live. A lease rewritten by the plug-in, with
    // reordered keys, a higher schema version and an extra key, stays live.
    const std::vector<Case> cases{
        {"process still runs", [](SessionManagerTest&) {}, true},
        {"process exited", [](SessionManagerTest& t) { t.ps.starts.erase(4242); }, false},
        {"pid reused", [](SessionManagerTest& t) { t.ps.starts[4242] = "Sat Feb  1 10:00:00 2025"; }, false},
        {"ps missing", [](SessionManagerTest& t) { t.ps.missing = true; }, false},
        {"plug-in rewrote the lease",
         [](SessionManagerTest& t) {
             auto lease = boost::json::parse(readAll(t.leaseFile(4242))).as_object();
             // Key order as read, millisecond date, slashes unescaped, a new key last.
             std::string text = "{\n  \"schema_version\": 2,\n  \"repository\": \"" +
                                std::string(lease.at("repository").as_string()) + "\",\n";
             for (const auto& member : lease)
                 if (member.key() != "schema_version" && member.key() != "repository" &&
                     member.key() != "updated_at" && member.key() != "activity")
                     text += "  \"" + std::string(member.key()) + "\": " + boost::json::serialize(member.value()) + ",\n";
             text += "  \"activity\": \"tool\",\n  \"updated_at\": \"2025-01-31T09:31:00.125Z\",\n"
                     "  \"engine_session_id\": \"ses_1\"\n}\n";
             writeRaw(t.leaseFile(4242), text);
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh FakePs clears the previous case's starts, missing flag and call count.
        ps = FakePs();
        ps.starts[4242] = "Fri Jan 31 09:30:00 2025";
        begin(4242);
        testCase.change(*this);
        const std::string before = readAll(leaseFile(4242));
        auto status = manager.status();
        EXPECT_EQ(status.active, testCase.active);
        // A lease that is not live is still returned, marked ended.
        ASSERT_TRUE(status.lease);
        if (!testCase.active) {
            EXPECT_EQ(status.lease->activity, WayloftSessionActivity::ended);
        }
        EXPECT_EQ(readAll(leaseFile(4242)), before) << "status never writes";
    }
    // The last case's rewritten file is still in place, so the reader's result can be checked:
    // updatedAt 09:31:00.125 equals kNow plus one minute and 125 ms.
    auto rewritten = manager.readLease();
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->engineSessionID, "ses_1");
    EXPECT_EQ(rewritten->activity, WayloftSessionActivity::tool);
    EXPECT_EQ(rewritten->updatedAt, kNow + std::chrono::minutes(1) + std::chrono::milliseconds(125));
}

TEST_F(SessionManagerTest, FallbackTokenIsNeverLive) {
    ps.missing = true;
    // Without ps, the token becomes "pid-<pid>-<seconds of now>", and 1738315800 is kNow.
    EXPECT_EQ(begin(4242).processStartToken, "pid-4242-1738315800.0");
    ps = FakePs();
    EXPECT_EQ(begin(0).processStartToken, "pid-0-1738315800.0");
    EXPECT_EQ(begin(-3).processStartToken, "pid--3-1738315800.0");
    EXPECT_EQ(ps.calls, 0) << "no ps for a pid of 0 or below";
    // 250 ms past kNow gives the fraction ".25".
    EXPECT_EQ(fallbackStartToken(7, kNow + std::chrono::milliseconds(250)), "pid-7-1738315800.25");
    ps.starts[4242] = "pid-4242-1738315800.0";
    ps.missing = false;
    // Even a ps that reports the fallback text must not make the current lease live.
    EXPECT_FALSE(manager.status().active);
}

TEST_F(SessionManagerTest, UnreadableLeasesAreNoLease) {
    ps.starts[4242] = "Fri Jan 31 09:30:00 2025";
    auto expectNoLease = [&](const char* what) {
        auto status = manager.status();
        EXPECT_FALSE(status.active) << what;
        EXPECT_FALSE(status.lease) << what;
        EXPECT_EQ(status.pendingSignals, 0) << what;
        EXPECT_FALSE(manager.readLease()) << what;
    };
    expectNoLease("no sessions folder");
    // The idle status prints the same JSON that `wlft session status` shows when no lease exists.
    EXPECT_EQ(writeJSON(toJSON(manager.status(), DateStyle::referenceSeconds), kPrintedJSON),
              "{\n  \"acknowledged_signals\" : 0,\n  \"active\" : false,\n  \"pending_signals\" : 0\n}");

    begin(4242);
    const std::string good = readAll(leaseFile(4242));
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        // Replaces the first occurrence of `from` in the good lease text.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each damaged file must give "no lease", not an ended one. This covers unknown enum values, a
    // string pid, broken JSON, an array, and valid JSON padded one byte past the size limit.
    const std::pair<const char*, std::string> broken[] = {
        {"unknown activity", replaced("\"starting\"", "\"napping\"")},
        {"unknown harness", replaced("\"opencode\"", "\"vim\"")},
        {"unknown mode", replaced("\"normal\"", "\"fast\"")},
        {"pid of the wrong type", replaced("\"pid\" : 4242", "\"pid\" : \"4242\"")},
        {"not JSON", "{\"pid\":"},
        {"an array", "[]"},
        {"huge", std::string(WayloftSessionManager::kMaximumLeaseBytes + 1, ' ') + good},
    };
    for (const auto& [what, text] : broken) {
        writeRaw(leaseFile(4242), text);
        expectNoLease(what);
    }

    // A link to something that is no file, and a lease deleted from behind "current.json".
    fs::remove(leaseFile(4242));
    // A link to a character device in place of the lease file must be refused rather than read.
    fs::create_symlink("/dev/zero", leaseFile(4242));
    expectNoLease("link to a device");
    fs::remove(leaseFile(4242));
    // With the lease deleted, current.json points at nothing.
    expectNoLease("deleted lease");
    begin(4242);
    EXPECT_TRUE(manager.status().active) << "the next begin replaces the dangling link";
}

TEST_F(SessionManagerTest, BeginsAtTheSameInstantAllSucceed) {
    // Two launches replacing "current.json" at once: neither may find the other's link in the way.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::vector<std::thread> launches;
    for (int launch = 0; launch < 2; ++launch)
        launches.emplace_back([&, launch] {
            FakePs noPs;
            WayloftSessionManager own(WayloftPaths(home.root()), noPs);
            while (!go) std::this_thread::yield();
            for (int round = 0; round < 50; ++round) {
                try {
                    // No pid: no `ps`, so the two meet as often as they can.
                    own.begin(Uuid::random(), home.root(), WayloftSessionMode::normal, WayloftHarness::opencode,
                              std::nullopt, -launch, kNow);
                } catch (const std::exception& error) {
                    // Only the thread that takes the counter from 0 stores its message, so
                    // firstFailure is written once.
                    if (failures++ == 0) firstFailure = error.what();
                }
            }
        });
    go = true;
    for (auto& launch : launches) launch.join();
    EXPECT_EQ(failures, 0) << firstFailure;
    EXPECT_TRUE(manager.readLease());
    // Temporary files from replacing links and files must all be renamed or removed.
    for (const auto& name : namesIn(sessions())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(SessionManagerTest, SecondBeginOfTheSameProcessReplacesItsFile) {
    ps.starts[4242] = "Fri Jan 31 09:30:00 2025";
    begin(4242);
    // Same session and pid, so the same lease file name; it must be overwritten, not added beside
    // the first.
    auto second = manager.begin(kSession, home.root(), WayloftSessionMode::normal, WayloftHarness::zaz, "zs-1", 4242,
                                kNow + std::chrono::seconds(5));
    // Exactly four entries: the signal folder, both pointers and one lease.
    EXPECT_EQ(namesIn(sessions()), (std::vector<std::string>{kSession.lower(), "current", "current.json",
                                                             "lease-" + kSession.lower() + "-4242.json"}));
    EXPECT_EQ(manager.readLease(), second);
    EXPECT_EQ(second.harnessSessionID, "zs-1");
}

TEST_F(SessionManagerTest, SignalsQueueOnlyForALiveSession) {
    try {
        // enqueue with no lease at all must throw and must not create the sessions folder.
        manager.enqueue(WayloftCockpitSignalType::waypoint, kNow);
        FAIL() << "queued without a lease";
    } catch (const WayloftError& error) {
        EXPECT_STREQ(error.what(), "No live Wayloft session is active");
    }
    EXPECT_FALSE(fs::exists(sessions()));

    ps.starts[4242] = "Fri Jan 31 09:30:00 2025";
    begin(4242);
    const fs::path pending = sessions() / kSession.lower() / "pending";
    auto signal = manager.enqueue(WayloftCockpitSignalType::prepareLanding, kNow);
    EXPECT_EQ(signal.sessionID, kSession);
    const fs::path file = pending / (signal.id.lower() + ".json");
    EXPECT_EQ(fileMode(file), 0600u);
    // A signal file has sorted keys, the upper-case ids, schema version 1 and the raw type
    // "prepare-landing".
    EXPECT_EQ(readAll(file), "{\n  \"created_at\" : \"2025-01-31T09:30:00Z\",\n  \"id\" : \"" + signal.id.upper() +
                                 "\",\n  \"schema_version\" : 1,\n  \"session_id\" : \"" + kSession.upper() +
                                 "\",\n  \"state\" : \"pending\",\n  \"type\" : \"prepare-landing\"\n}");

    // A deleted signal folder is made again; temporary and other names are not counted.
    fs::remove_all(sessions() / kSession.lower());
    // enqueue creates the signal folders again after they were removed.
    manager.enqueue(WayloftCockpitSignalType::retrace, kNow);
    manager.enqueue(WayloftCockpitSignalType::retrace, kNow);
    writeRaw(pending / "x.json.123.tmp", "{}");
    writeRaw(pending / ".hidden.json", "{}");
    writeRaw(sessions() / kSession.lower() / "acknowledged" / "a.json", "{}");
    auto status = manager.status();
    EXPECT_EQ(status.pendingSignals, 3);
    EXPECT_EQ(status.acknowledgedSignals, 1);

    ps.starts.erase(4242);
    // Once ps no longer knows the pid the session is not live, and queuing is refused.
    EXPECT_THROW(manager.enqueue(WayloftCockpitSignalType::retrace, kNow), WayloftError);
    EXPECT_EQ(manager.status().pendingSignals, 3) << "counts stay after the process ends";
}

TEST(CockpitSignalTypeTest, OnlyExactRawValues) {
    EXPECT_EQ(cockpitSignalType("prepare-landing"), WayloftCockpitSignalType::prepareLanding);
    // Only the exact raw spelling is accepted: any change of case, space, separator, or an empty
    // string gives no type.
    for (const char* raw : {"Retrace", "retrace ", "", "prepare_landing"}) EXPECT_FALSE(cockpitSignalType(raw)) << raw;
}

// A pid no process has any more: a child that has exited and been reaped.
std::int32_t deadPid() {
    // The child exits at once and is reaped, so its pid names no running process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

void setModified(const fs::path& path, Date when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    // Access and modification times are both set to whole seconds of `when`.
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class StaleSessionTest : public SessionManagerTest {
protected:
    fs::path projections() const { return home.root() / ".wayloft" / "projections"; }
    // A projection folder last changed at `when`.
    fs::path projection(const std::string& name, Date when) {
        const fs::path folder = projections() / ("pack-9-" + name);
        writeRaw(folder / "skills/wayloft-retrace/SKILL.md", "x");
        setModified(folder, when);
        return folder;
    }
    // A lease file of a launch, with its signal folder holding one signal.
    // With `space`, the lease of a launch in that PID namespace.
    void lease(const std::string& file, const Uuid& session, std::int32_t pid, const std::string& token, Date updated,
               const std::optional<fs::path>& folder, std::optional<std::int64_t> space = std::nullopt,
               WayloftHarness harness = WayloftHarness::opencode) {
        // The lease is built as the manager would write it. pid_namespace is added to the JSON
        // afterwards only when given, and a file in acknowledged creates the session's signal
        // folder.
        WayloftSessionLease lease;
        lease.sessionID = session;
        lease.harness = harness;
        lease.pid = pid;
        lease.processStartToken = token;
        lease.repository = "/repo";
        lease.startedAt = updated - std::chrono::hours(1);
        lease.updatedAt = updated;
        lease.wayloftVersion = "0.8.4";
        lease.behaviorPackVersion = "9";
        if (folder) lease.projection = folder->string();
        boost::json::value text = boost::json::parse(encodeSessionLease(lease));
        if (space) text.as_object()["pid_namespace"] = *space;
        writeRaw(sessions() / ("lease-" + file + ".json"), boost::json::serialize(text));
        writeRaw(sessions() / session.lower() / "acknowledged" / "signal.json", "{}");
    }
    // Lists the entries directly under sessions that are directories, which are the signal
    // folders.
    std::vector<std::string> signalFolders() const {
        std::vector<std::string> found;
        for (const auto& name : namesIn(sessions()))
            if (fs::is_directory(sessions() / name)) found.push_back(name);
        return found;
    }
};

TEST_F(StaleSessionTest, ALaunchClearsAwayWhatFinishedLaunchesLeft) {
    const Date old = kNow - std::chrono::hours(48), recent = kNow - std::chrono::hours(1);
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    // Only this test process is known to ps, with the start text that "live" stores.
    ps.starts[self] = "Fri Jan 31 08:00:00 2025";
    const Uuid gone = Uuid::random(), live = Uuid::random(), reused = Uuid::random(), continued = Uuid::random();

    // "gone" has a dead pid, and "reused" has this process's pid with an older start, so both are
    // stale. Session "continued" has a young lease with a dead pid, kept because it was updated an
    // hour ago, and an old one that is cleared. Old orphan projections go and recent ones stay. An
    // unreadable lease is left alone even when old.
    lease("gone", gone, deadPid(), "Thu Jan 29 08:00:00 2025", old, projection("gone", old));
    lease("live", live, self, "Fri Jan 31 08:00:00 2025", old, projection("live", old));
    lease("reused", reused, self, "Wed Jan 28 08:00:00 2025", old, projection("reused", old));
    lease("continued-young", continued, deadPid(), "Fri Jan 31 07:00:00 2025", recent, projection("young-lease", old));
    lease("continued-old", continued, deadPid(), "Wed Jan 28 07:00:00 2025", old, projection("continued-old", old));
    projection("orphan", old);
    projection("recent-orphan", recent);
    writeRaw(sessions() / "lease-garbage.json", "{not a lease");
    setModified(sessions() / "lease-garbage.json", old);

    const fs::path mine = projection("mine", kNow);
    // begin runs the cleanup and records `mine` as its own projection.
    manager.begin(kSession, home.root(), WayloftSessionMode::normal, WayloftHarness::opencode, std::nullopt, self, kNow,
                  mine);

    EXPECT_EQ(namesIn(projections()),
              (std::vector<std::string>{"pack-9-live", "pack-9-mine", "pack-9-recent-orphan", "pack-9-young-lease"}));
    std::vector<std::string> leases;
    for (const auto& name : namesIn(sessions()))
        if (name.starts_with("lease-")) leases.push_back(name);
    EXPECT_EQ(leases, (std::vector<std::string>{"lease-" + kSession.lower() + "-" + std::to_string(self) + ".json",
                                                "lease-continued-young.json", "lease-garbage.json", "lease-live.json"}));
    // The signal folder of "continued" stays because its young lease still uses it, while those of
    // "gone" and "reused" go.
    std::vector<std::string> folders{kSession.lower(), live.lower(), continued.lower()};
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(signalFolders(), folders);
    EXPECT_EQ(readAll(sessions() / continued.lower() / "acknowledged" / "signal.json"), "{}");
    EXPECT_EQ(manager.readLease()->projection, mine.string());
}

TEST_F(StaleSessionTest, NothingIsClearedWhileALiveLaunchHasNotNamedItsProjection) {
    const Date old = kNow - std::chrono::hours(48);
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    ps.starts[self] = "Fri Jan 31 08:00:00 2025";
    // A live lease that names no projection might be using any of them, so no projection is
    // removed.
    lease("older-harness", Uuid::random(), self, "Fri Jan 31 08:00:00 2025", old, std::nullopt);
    projection("unnamed", old);
    manager.removeStale(kNow);
    EXPECT_EQ(namesIn(projections()), std::vector<std::string>{"pack-9-unnamed"});

    // Without `ps` a process that still exists is taken for live.
    ps.missing = true;
    fs::remove(sessions() / "lease-older-harness.json");
    lease("unknown", Uuid::random(), self, "Fri Jan 31 08:00:00 2025", old, projection("unknown", old));
    manager.removeStale(kNow);
    EXPECT_EQ(namesIn(projections()), std::vector<std::string>{"pack-9-unknown"});
    EXPECT_TRUE(fs::exists(sessions() / "lease-unknown.json"));
}

std::int64_t ownPidNamespace() {
    // The inode of /proc/self/ns/pid identifies this process's pid namespace.
    struct stat info {};
    EXPECT_EQ(::stat("/proc/self/ns/pid", &info), 0);
    return static_cast<std::int64_t>(info.st_ino);
}

// A session in a container sharing the home: its pid means another process here, so only its
// age tells when it has gone.
TEST_F(StaleSessionTest, ALeaseOfAnotherPidNamespaceGoesOnlyOnceAMonthOld) {
    const Date old = kNow - std::chrono::hours(48);
    // Any value other than `here` stands for a foreign namespace.
    const std::int64_t here = ownPidNamespace(), elsewhere = here + 1;
    // pid 1 has a start here that matches no stored token, so the process check would call every
    // pid-1 lease stale.
    ps.starts[1] = "Thu Jan  1 00:00:00 1970";  // pid 1 here is another process than there
    // A foreign lease updated 7 days ago is kept, and one updated 31 days ago is removed.
    lease("elsewhere-week", Uuid::random(), 1, "Fri Jan 31 08:00:00 2025", kNow - std::chrono::hours(24 * 7),
          projection("elsewhere-week", old), elsewhere);
    lease("elsewhere-month", Uuid::random(), 1, "Fri Jan 31 08:00:00 2025", kNow - std::chrono::hours(24 * 31),
          projection("elsewhere-month", old), elsewhere);
    // Of this namespace, or written before namespaces were recorded: judged by the process.
    lease("here", Uuid::random(), 1, "Fri Jan 31 08:00:00 2025", old, projection("here", old), here);
    lease("unrecorded", Uuid::random(), 1, "Fri Jan 31 08:00:00 2025", old, projection("unrecorded", old));
    // "here" and "unrecorded" are judged by the process and go. Only the week-old foreign lease
    // and its projection remain.
    manager.removeStale(kNow);
    EXPECT_EQ(namesIn(projections()), std::vector<std::string>{"pack-9-elsewhere-week"});
    std::vector<std::string> leases;
    for (const auto& name : namesIn(sessions()))
        if (name.starts_with("lease-")) leases.push_back(name);
    EXPECT_EQ(leases, std::vector<std::string>{"lease-elsewhere-week.json"});

    // A launch records its own namespace.
    ps.starts[4242] = "Fri Jan 31 09:30:00 2025";
    begin(4242);
    EXPECT_EQ(boost::json::parse(readAll(leaseFile(4242))).at("pid_namespace"), here);
}

// What every launch kind and killed command leaves, a day old and an hour old: the old goes,
// unless a lease still names it or Zaz is pointed at it.
TEST_F(StaleSessionTest, LeftoversOfEveryKindGoOnceADayOld) {
    const fs::path root = home.root() / ".wayloft", temporary = home.root() / "tmp";
    // Temporary leftovers are looked for under TMPDIR, so it is redirected into the test home.
    home.setEnv("TMPDIR", temporary.string());
    const Date old = kNow - std::chrono::hours(48), young = kNow - std::chrono::hours(1);
    const std::string session = "0d9e2a41-7c55-4b0b-8c8f-1e7a9b3c2d10";
    struct Kind {
        std::function<fs::path(const std::string& id)> path;
        bool folder;
    };
    // Every leftover kind, as a folder or a single file, each made once with an id dated 48 hours
    // back and once dated 1 hour back.
    const Kind kinds[] = {
        {[&](const std::string& id) { return root / "projections" / ("pack-9-" + id); }, true},
        {[&](const std::string& id) { return root / "projections" / ("claude-pack-9-" + id); }, true},
        {[&](const std::string& id) { return root / "projections" / ("zaz-pack-9-" + id); }, true},
        {[&](const std::string& id) { return root / "skills" / (".import-" + id); }, true},
        {[&](const std::string& id) { return root / "versions" / (".stage-" + id); }, true},
        {[&](const std::string& id) { return temporary / ("Wayloft-Update-" + id); }, true},
        {[&](const std::string& id) { return temporary / ("wayloft-command-" + id); }, true},
        {[&](const std::string& id) { return temporary / ("wayloft-probe-" + id + ".headers"); }, false},
        {[&](const std::string& id) { return root / ("identity.json." + id + ".tmp"); }, false},
        {[&](const std::string& id) { return root / (".distribution.json-" + id); }, false},
        {[&](const std::string& id) { return root / "config" / ("tutor.json." + id + ".tmp"); }, false},
        {[&](const std::string& id) { return root / "continuity" / session / ("state.json.tmp-" + id); }, false},
        {[&](const std::string& id) { return root / "sessions" / session / "pending" / (id + ".json.4242.tmp"); },
         false},
    };
    const std::string oldID = "6F9619FF-8B86-D011-B42D-00C04FC964FF", youngID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    for (const auto& kind : kinds) {
        for (const auto& [id, when] : {std::pair{oldID, old}, std::pair{youngID, young}}) {
            const fs::path path = kind.path(id);
            // A folder kind gets a data file inside so that removing it means removing a non-empty
            // tree.
            writeRaw(kind.folder ? path / "data" : path, "x");
            setModified(path, when);
        }
    }
    // An old projection a live Claude Code launch names, and one Zaz is pointed at.
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    ps.starts[self] = "Fri Jan 31 08:00:00 2025";
    // Both folders are old. One is named by a live Claude Code lease, the other is the target of a
    // link in Zaz's global features.
    const fs::path claude = root / "projections/claude-pack-9-live", zaz = root / "projections/zaz-pack-9-active";
    for (const auto& folder : {claude, zaz}) {
        writeRaw(folder / "features/wayloft-continuity/SKILL.md", "x");
        setModified(folder, old);
    }
    lease("claude", Uuid::random(), self, "Fri Jan 31 08:00:00 2025", old, claude, std::nullopt,
          WayloftHarness::claudeCode);
    fs::create_directories(home.root() / ".zaz/global/features");
    fs::create_directory_symlink(zaz / "features/wayloft-continuity",
                                 home.root() / ".zaz/global/features/wayloft-continuity");

    manager.removeStale(kNow);
    for (const auto& kind : kinds) {
        // symlink_status makes a dangling link count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(kind.path(oldID)))) << kind.path(oldID);
        EXPECT_TRUE(fs::exists(kind.path(youngID))) << kind.path(youngID);
    }
    EXPECT_TRUE(fs::exists(claude));
    EXPECT_TRUE(fs::exists(zaz));
}

// The scratch folder of a command whose process was killed goes once it is a day old; that of
// a command still running stays, however old it looks.
TEST_F(StaleSessionTest, ACommandFolderGoesOnlyWithItsProcess) {
    const fs::path temporary = home.root() / "tmp", gate = home.root() / "gate";
    home.setEnv("TMPDIR", temporary.string());
    // The shell prints once, then waits until the gate path, passed as $0, exists.
    const std::vector<std::string> waitForGate{"-c", "echo out; while [ ! -e \"$0\" ]; do sleep 0.05; done",
                                               gate.string()};
    // Polls TMPDIR for a new command folder not in `known`, at most 600 times 50 ms (30 s). It
    // returns an empty path on timeout.
    auto nextFolder = [&](const std::set<fs::path>& known) {
        for (int tries = 0; tries < 600; ++tries) {
            std::error_code error;
            for (fs::directory_iterator entries(temporary, error); !error && entries != fs::directory_iterator();
                 entries.increment(error))
                if (entries->path().filename().string().starts_with("wayloft-command-") &&
                    !known.contains(entries->path()))
                    return entries->path();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fs::path();
    };

    const pid_t killed = ::fork();
    // The child runs a command under the runner and then _exit, so it never returns into the test
    // framework.
    if (killed == 0) {
        try {
            ProcessRunner().run("/bin/sh", waitForGate);
        } catch (...) {
        }
        ::_exit(0);
    }
    const fs::path orphan = nextFolder({});
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_FALSE(orphan.empty());

    // A second command runs in this process, so its folder belongs to a live process.
    auto running = std::async(std::launch::async, [&] { return ProcessRunner().run("/bin/sh", waitForGate); });
    const fs::path live = nextFolder({orphan});
    ASSERT_FALSE(live.empty());
    // Both folders are dated two days back, so only process liveness can tell them apart.
    for (const auto& folder : {orphan, live}) setModified(folder, kNow - std::chrono::hours(48));
    manager.removeStale(kNow);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(live / "stdout"));

    writeRaw(gate, "");
    // Opening the gate lets the command finish, and the runner then removes its own folder.
    EXPECT_EQ(running.get().stdout, "out\n");
    EXPECT_FALSE(fs::exists(live));
}

// A killed engine install leaves a stage of hundreds of megabytes: the next launch clears it
// away at once, but never while an install holds the install lock.
TEST_F(StaleSessionTest, AnEngineStageGoesWithTheNextLaunchUnlessAnInstallRuns) {
    const EngineManager engines(WayloftPaths(home.root()), ps);
    // An engine stage folder named like a killed install's leftover.
    const fs::path stage = engines.paths().engines() / ".stage-6F9619FF-8B86-D011-B42D-00C04FC964FF";
    writeRaw(stage / "payload/opencode", "x");
    writeRaw(engines.installLock(), "");
    const int install = ::open(engines.installLock().c_str(), O_RDWR | O_CLOEXEC);
    // An exclusive lock on the install lock stands for an install in progress.
    ASSERT_EQ(::flock(install, LOCK_EX), 0);
    begin(4242);
    // While the lock is held, begin leaves the stage in place.
    EXPECT_TRUE(fs::exists(stage / "payload/opencode"));

    ::close(install);
    // Closing the descriptor releases the lock, and the next begin removes the stage at once even
    // though it is freshly made. The lock file itself stays.
    begin(4242);
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_TRUE(fs::exists(engines.installLock()));
}

}  // namespace
}  // namespace wayloft
