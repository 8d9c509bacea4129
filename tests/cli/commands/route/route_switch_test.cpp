/*
 * Tests `RouteSwitch::run` against `FakeWorld`, a scripted platform that stands in for the daemon,
 * its PID file, foreign listeners, child launches and a clock. A switch stops a CLI-owned daemon
 * with TERM, then KILL if needed, and waits for the port to be released. It then removes the PID
 * file, launches `start --daemon` and polls until the new daemon lists both the model and the
 * alias, and only then saves the route. `events` records that order. Time moves only through
 * `pause`, so poll counts can be asserted exactly. A failed launch, readiness check or save
 * relaunches the recorded previous route, when there is one.
 */
#include "cli/commands/route/route_switch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>

#include <signal.h>

#include "cli/commands/route/route_status_reporter.hpp"
#include "cli/support/command_failure.hpp"

namespace corvane::cli {
namespace {

using Models = std::set<std::string>;

// A daemon, the port it serves, a PID file and a clock that moves only when the switch pauses.
class FakeWorld : public RouteSwitchPlatform {
public:
    struct Daemon {
        pid_t pid = 0;
        std::uint16_t port = 0;
        Models models;
        bool alive = true;
        bool isProxy = true;
        // Pauses after SIGTERM until it exits; -1 ignores SIGTERM.
        int termDelay = 0;
        // Pause count at which a TERM takes effect. -1 means no exit is scheduled.
        int termAt = -1;
        // At that point it only gives up the port and goes on finishing its exchanges.
        bool drains = false;
        bool listening = true;
    };
    // What one `start --daemon` child does.
    struct Start {
        int exitStatus = 0;
        std::string output;
        Models serves;
    };

    // What the switch reads as the previously recorded route; the roll-back relaunches this.
    std::optional<RouteSelection> recorded;
    std::vector<RouteSelection> saved;
    bool saveFails = false;
    std::optional<Daemon> daemon;
    std::optional<pid_t> pidFile;
    // Something that is not our daemon answering on a port.
    std::map<std::uint16_t, Models> foreign;
    // One entry is consumed per launch. An empty queue makes `runSelf` throw a spawn error, as if
    // the binary were missing.
    std::deque<Start> starts;
    std::vector<std::vector<std::string>> children;
    // Ordered log of every side effect, compared whole by the tests.
    std::vector<std::string> events;
    int pauses = 0;
    pid_t nextPid = 500;

    std::optional<RouteSelection> recordedRoute() override { return recorded; }
    void saveRoute(const RouteSelection& route) override {
        if (saveFails) throw std::runtime_error("disk full");
        saved.push_back(route);
        events.push_back("save");
    }
    // A PID file that does not name the live daemon is dropped, so a dead or replaced process is
    // never reported as managed.
    std::optional<pid_t> managedProcess() override {
        if (pidFile && (!daemon || daemon->pid != *pidFile || !daemon->alive)) pidFile.reset();
        return pidFile;
    }
    void removePidFile() override {
        pidFile.reset();
        events.push_back("remove pid file");
    }
    // A foreign listener on the port shadows the daemon. A daemon that has stopped listening stops
    // answering, even while it is still alive.
    bool portAnswers(std::uint16_t port) override { return listedModels(port).has_value(); }
    std::optional<Models> listedModels(std::uint16_t port) override {
        if (foreign.contains(port)) return foreign[port];
        if (daemon && daemon->alive && daemon->listening && daemon->port == port) return daemon->models;
        return std::nullopt;
    }
    // Returns false for an unknown, dead or non-proxy PID; the switch treats that as a failure to
    // stop. TERM schedules the exit `termDelay` pauses ahead and ticks at once, so a delay of 0
    // exits before the call returns.
    bool signalProxy(pid_t pid, int signal) override {
        if (!daemon || daemon->pid != pid || !daemon->alive || !daemon->isProxy) return false;
        events.push_back(signal == SIGTERM ? "TERM" : "KILL");
        if (signal == SIGKILL) daemon->alive = false;
        if (signal == SIGTERM && daemon->termDelay >= 0) {
            daemon->termAt = pauses + daemon->termDelay;
            tick();
        }
        return true;
    }
    // Indices 2, 4 and 6 are provider, model and port in the nine-argument vector. A zero exit
    // status installs a fresh daemon on that port with the next PID and writes its PID file.
    child_process::Result runSelf(const std::vector<std::string>& arguments) override {
        children.push_back(arguments);
        events.push_back("start " + arguments[2] + " " + arguments[4] + " " + arguments[6]);
        if (starts.empty()) throw child_process::SpawnError("No such file or directory", ENOENT);
        const Start start = starts.front();
        starts.pop_front();
        if (start.exitStatus == 0) {
            daemon = Daemon{nextPid++, static_cast<std::uint16_t>(std::stoi(arguments[6])), start.serves};
            pidFile = daemon->pid;
        }
        return {.exitStatus = start.exitStatus, .output = start.output};
    }
    void pause() override {
        ++pauses;
        tick();
    }
    dates::TimePoint now() override { return dates::TimePoint(std::chrono::seconds(1'800'000'000)); }

    void runningDaemon(std::uint16_t port, Models models, int termDelay = 0) {
        daemon = Daemon{42, port, std::move(models), true, true, termDelay};
        pidFile = 42;
    }

private:
    // A draining daemon only stops listening and stays alive; any other daemon dies at `termAt`.
    void tick() {
        if (daemon && daemon->termAt >= 0 && pauses >= daemon->termAt) {
            if (daemon->drains) daemon->listening = false;
            else daemon->alive = false;
        }
    }
};

// Readiness needs both the requested model and the `corvane-active` alias.
const Models servesM1{"m1", "corvane-active"};

// Returns the validation message; any other exception type propagates to the test.
std::string failureOf(FakeWorld& world, const std::string& provider, const std::string& model, std::uint16_t port) {
    try {
        RouteSwitch::run(world, provider, model, port);
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "(no validation failure)";
}

// Zero pauses shows readiness was confirmed on the first poll, without waiting.
TEST(RouteSwitchTest, NothingRunningLaunchesAtOnceWithTheNineArguments) {
    FakeWorld world;
    world.starts.push_back({0, "{}\n", servesM1});
    RouteSwitch::run(world, "openrouter", "m1", 4000);
    EXPECT_EQ(world.events, (std::vector<std::string>{"start openrouter m1 4000", "save"}));
    EXPECT_EQ(world.children.front(), (std::vector<std::string>{"start", "--provider", "openrouter", "--model", "m1",
                                                                "--port", "4000", "--daemon", "--json"}));
    EXPECT_EQ(world.saved, (std::vector<RouteSelection>{{"openrouter", "m1", 4000, world.now()}}));
    EXPECT_EQ(world.pauses, 0);
}

// A listener with no PID file is never signalled; the switch refuses before any side effect.
TEST(RouteSwitchTest, AForeignListenerWithoutPidFileIsNeverTouched) {
    FakeWorld world;
    world.foreign[4100] = {};
    EXPECT_EQ(failureOf(world, "ollama", "m1", 4100),
              "Port 4100 is owned by the GUI or an unmanaged listener; refusing to stop it");
    EXPECT_TRUE(world.events.empty());
}

// The new daemon is launched while the old one is still alive after its TERM. No KILL is sent
// because the new port is already free.
TEST(RouteSwitchTest, ADaemonThatExitsOnTermIsNotKilled) {
    FakeWorld world;
    // The old daemon serves another port: the waits watch the new port only, free at once.
    world.runningDaemon(4001, servesM1, 3);
    world.starts.push_back({0, "", servesM1});
    RouteSwitch::run(world, "ollama", "m1", 4000);
    EXPECT_EQ(world.events,
              (std::vector<std::string>{"TERM", "remove pid file", "start ollama m1 4000", "save"}));
    EXPECT_EQ(world.pauses, 0);
}

// With `termDelay` 2 the port frees after exactly two pauses. The switch goes on at that point
// even though the process is still alive, draining its exchanges.
TEST(RouteSwitchTest, ADaemonThatReleasesThePortIsNotWaitedForWhileItFinishesItsExchanges) {
    FakeWorld world;
    world.runningDaemon(4000, servesM1, 2);
    world.daemon->drains = true;
    world.starts.push_back({0, "", Models{"m2", "corvane-active"}});
    RouteSwitch::run(world, "ollama", "m2", 4000);
    EXPECT_EQ(world.events,
              (std::vector<std::string>{"TERM", "remove pid file", "start ollama m2 4000", "save"}));
    EXPECT_EQ(world.pauses, 2);
}

// A TERM that is never honoured costs exactly `gracefulPolls` pauses before KILL.
TEST(RouteSwitchTest, ADaemonThatIgnoresTermIsKilledAfterTheGracefulWait) {
    FakeWorld world;
    world.runningDaemon(4000, servesM1, -1);
    world.starts.push_back({0, "", servesM1});
    RouteSwitch::run(world, "ollama", "m1", 4000);
    EXPECT_EQ(world.events,
              (std::vector<std::string>{"TERM", "KILL", "remove pid file", "start ollama m1 4000", "save"}));
    EXPECT_EQ(world.pauses, RouteSwitch::gracefulPolls);
}

TEST(RouteSwitchTest, StopFailuresEndTheSwitchWithoutALaunch) {
    {
        FakeWorld world;  // the PID now names a process that is no proxy of ours
        world.runningDaemon(4000, servesM1);
        world.daemon->isProxy = false;
        // The signal to the PID was refused, so nothing is launched.
        EXPECT_EQ(failureOf(world, "ollama", "m1", 4000), "Could not stop CLI-owned route");
        EXPECT_TRUE(world.children.empty());
    }
    {
        FakeWorld world;  // it exits, but something else keeps answering on the port
        world.runningDaemon(4000, servesM1, 0);
        world.foreign[4000] = {"x"};
        // The daemon is gone, so KILL also finds no proxy to signal, and the message reports that
        // the force-stop failed.
        EXPECT_EQ(failureOf(world, "ollama", "m1", 4000),
                  "Previous CLI-owned route did not release port 4000, and force-stop failed");
        EXPECT_TRUE(world.children.empty());
    }
    {
        FakeWorld world;  // killed, yet the port stays served
        world.runningDaemon(4000, servesM1, -1);
        world.foreign[4000] = {};
        // Moving the daemon off 4000 leaves the foreign listener answering after KILL. Both wait
        // phases run to their full length, and the PID file is still removed.
        world.daemon->port = 4999;
        EXPECT_EQ(failureOf(world, "ollama", "m1", 4000), "Previous CLI-owned route did not release port 4000");
        EXPECT_EQ(world.pauses, RouteSwitch::gracefulPolls + RouteSwitch::forcedPolls);
        EXPECT_EQ(world.events, (std::vector<std::string>{"TERM", "KILL", "remove pid file"}));
        EXPECT_TRUE(world.children.empty());
    }
}

// The child's output becomes the error text unchanged. The recorded route is relaunched, but
// nothing is saved.
TEST(RouteSwitchTest, AFailedStartReportsTheChildOutputAndRelaunchesThePreviousRoute) {
    FakeWorld world;
    world.recorded = RouteSelection{"ollama", "old", 4000, {}};
    world.runningDaemon(4000, {"old", "corvane-active"});
    const std::string envelope = "{\"ok\":false,\"error\":{\"code\":\"E001\"}}\n";
    world.starts.push_back({1, envelope, {}});
    world.starts.push_back({0, "", {"old", "corvane-active"}});
    EXPECT_EQ(failureOf(world, "nosuch", "m1", 4000), envelope);
    EXPECT_EQ(world.events, (std::vector<std::string>{"TERM", "remove pid file", "start nosuch m1 4000",
                                                      "start ollama old 4000"}));
    EXPECT_TRUE(world.saved.empty());
}

// Each served set lacks either the model or the alias, so the full readiness wait runs. With no
// recorded route there is nothing to roll back.
TEST(RouteSwitchTest, ADaemonWithoutTheModelOrAliasFailsAfterTheReadinessWait) {
    for (const Models& served : {Models{"m1"}, Models{"corvane-active"}, Models{"m2", "corvane-active"}}) {
        FakeWorld world;
        world.starts.push_back({0, "", served});
        EXPECT_EQ(failureOf(world, "ollama", "m1", 4000),
                  "Route became reachable without the requested model and managed PID");
        EXPECT_EQ(world.pauses, RouteSwitch::readinessPolls);
        EXPECT_EQ(world.children.size(), 1u) << "no previous route, no roll-back";
        EXPECT_TRUE(world.saved.empty());
    }
}

// The save error propagates only after the previous route has been relaunched on its own port.
TEST(RouteSwitchTest, AFailedSaveOrSpawnStillRollsBack) {
    {
        FakeWorld world;
        world.recorded = RouteSelection{"ollama", "old", 4001, {}};
        world.saveFails = true;
        world.starts.push_back({0, "", servesM1});
        world.starts.push_back({0, "", {"old", "corvane-active"}});
        EXPECT_THROW(RouteSwitch::run(world, "ollama", "m1", 4000), std::runtime_error);
        EXPECT_EQ(world.events, (std::vector<std::string>{"start ollama m1 4000", "start ollama old 4001"}));
    }
    {
        FakeWorld world;
        world.recorded = RouteSelection{"ollama", "old", 4001, {}};
        // Both launches find the queue empty. Two child calls show the roll-back was still
        // attempted after the first spawn error.
        EXPECT_THROW(RouteSwitch::run(world, "ollama", "m1", 4000), child_process::SpawnError);
        EXPECT_EQ(world.children.size(), 2u);
    }
}

// For a comma-separated list, only the first entry, trimmed, must be served along with the alias.
// Blank entries and a missing model list never count as served.
TEST(RouteSwitchTest, AModelListIsServedWhenItsFirstModelIsActive) {
    FakeWorld world;
    world.starts.push_back({0, "", {"m1", "m2", "corvane-active"}});
    RouteSwitch::run(world, "ollama", "m1,m2", 4000);
    EXPECT_EQ(world.saved.at(0).model, "m1,m2");

    EXPECT_FALSE(RouteStatusReporter::servesModel(Models{"m2", "corvane-active"}, "m1,m2"));
    EXPECT_FALSE(RouteStatusReporter::servesModel(Models{"", "corvane-active"}, " , "));
    EXPECT_FALSE(RouteStatusReporter::servesModel(std::nullopt, "m1"));
    EXPECT_TRUE(RouteStatusReporter::servesModel(Models{"m1", "corvane-active"}, " m1 ,m2"));
}

}  // namespace
}  // namespace corvane::cli
