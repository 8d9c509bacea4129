// The proxy's life from the outside: start --daemon, status and stop, run as the real binary.
#include "cli/commands/stop_command.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "support/background_process.hpp"
#include "support/child_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/private_network.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_port.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeUpstream;
using testing::runCorvane;

// Asserts that a --json run printed exactly one line and parses that line as an object. When
// parsing fails, the test is marked failed and an empty object is returned instead. The callers'
// later at() lookups then throw, and gtest reports that as a failure of the current test only.
boost::json::object envelope(const std::string& out) {
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    auto parsed = json::tryParseObject(out);
    EXPECT_TRUE(parsed.has_value()) << out;
    return parsed.value_or(boost::json::object{});
}

// A process that calls itself "corvane start --port <p>" and ignores SIGTERM (or not).
class FakeProxyProcess {
public:
    // `ownNetwork`: in a network namespace of its own, where nothing of ours can reach it.
    FakeProxyProcess(const fs::path& directory, std::uint16_t port, bool ignoreTerm, bool ownNetwork = false) {
        // Each behaviour gets its own subdirectory, so a stubborn fake and a polite fake can share
        // one parent directory without clashing over the "corvane" link.
        const fs::path bin = directory / (ignoreTerm ? "stubborn" : "polite");
        fs::create_directories(bin);
        // The link named corvane points at /bin/sh. The process's command line therefore reads
        // "corvane start --port <p>", while the shell actually runs the script file named "start",
        // with "--port" and the port as its arguments.
        fs::create_symlink("/bin/sh", bin / "corvane");
        // trap '' TERM makes the shell ignore SIGTERM. The endless sleep loop keeps the process
        // alive until a signal the script does not ignore ends it.
        std::ofstream(bin / "start") << (ignoreTerm ? "trap '' TERM\n" : "") << "while :; do sleep 0.1; done\n";
        testing::SpawnSetup setup;
        // The shell resolves the relative script name "start" against the working directory, so
        // the directory must be the one holding the script.
        setup.workingDirectory = bin;
        std::vector<std::string> argv = {(bin / "corvane").string(), "start", "--port", std::to_string(port)};
        // unshare runs the command without forking, so the spawned PID is still the one that ends
        // up calling itself corvane; the test at 266 checks this.
        if (ownNetwork) argv.insert(argv.begin(), {"unshare", "--net"});
        pid_ = testing::spawnProcess(argv, setup);
        // Polls up to 500 times at 10 ms, about five seconds, until the exec has happened and the
        // PID reads as a proxy process. If that never happens, the loop just ends and the test's
        // own checks fail later.
        for (int i = 0; i < 500 && !PidFile::isCorvaneProxyProcess(pid_); ++i) ::usleep(10000);
        // Let the shell install its trap before anyone signals it.
        ::usleep(200000);
    }
    // The pid_ > 1 guard keeps a failed spawn (-1) from becoming kill(-1), which would signal
    // every process the test may signal. A fake already reaped by endedByKill has pid_ set to -1
    // and is left alone.
    ~FakeProxyProcess() {
        if (pid_ > 1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Reaps it; true when SIGKILL ended it.
    bool endedByKill() {
        // A fake never spawned, or already reaped, reports false without waiting.
        if (pid_ <= 1) return false;
        int status = 0;
        // Blocks until the child exits. The wait fails, and this returns false, for a PID that is
        // not our child.
        if (::waitpid(pid_, &status, 0) != pid_) return false;
        // Forgets the PID so that the destructor neither signals nor waits on a number the system
        // may have reused.
        pid_ = -1;
        // A polite fake ended by SIGTERM yields false here, which is how test 251 tells a graceful
        // stop from a kill.
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    // Stays -1 until spawnProcess returns, and again after the process has been reaped.
    pid_t pid_ = -1;
};

// Gives each test a private home, a private environment for the CLI runs, a fake upstream, a free
// loopback port, and the set of daemon PIDs it started.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the daemon's log into the temporary home. The first test checks that the log was
        // written there, with owner-only permissions.
        options.environment["CORVANE_PROXY_LOG"] = (home.root() / "proxy.log").string();
        // Sends temporary files of the CLI and the daemon to a private directory. Test 212 checks
        // that this directory is still empty after a failed start with --key.
        options.environment["TMPDIR"] = (home.root() / "tmp").string();
        fs::create_directories(home.root() / "tmp");
        // Stored on the fixture so that TearDown can still find processes serving this port by
        // their command line.
        port = testing::freeLoopbackPort();
    }
    // Every daemon a test started ends here, also when the test failed half-way.
    void TearDown() override {
        // Sweeps three times, 50 ms apart, so a process that appears on the port between sweeps is
        // still killed.
        for (int round = 0; round < 3; ++round) {
            // Discovery by command line also catches proxies whose PID file is gone, and proxies
            // the test never recorded.
            for (const auto& process : cli::CLIProxyRuntime::discoverStartProcesses(port)) {
                if (process.pid > 1) ::kill(process.pid, SIGKILL);
            }
            for (pid_t pid : started) {
                // A recorded PID is killed only while it still looks like a proxy process, so a
                // number reused by an unrelated process is left alone.
                if (pid > 1 && PidFile::isCorvaneProxyProcess(pid)) ::kill(pid, SIGKILL);
            }
            ::usleep(50000);
        }
    }

    testing::ProcessResult startDaemon(const std::vector<std::string>& extra = {}) {
        // Starts a detached daemon against the fake upstream on the fixture's port, with --json so
        // the result can be parsed.
        std::vector<std::string> arguments{"start",   "--daemon",   "--provider",        "ollama",
                                           "--upstream-url", upstream.baseURL(), "--model", "fake-model",
                                           "--port",  std::to_string(port), "--json"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto result = runCorvane(arguments, options);
        // Records the reported PID before any assertion can end the test, so TearDown still kills
        // it. A PID reported twice, as in the adoption test, is kept once by the set.
        if (auto parsed = json::tryParseObject(result.out)) {
            if (const auto* data = json::objectMember(*parsed, "data")) {
                // Values of 1 or below are never recorded, so kill is never called with 0, -1 or
                // init.
                if (auto pid = json::intMember(*data, "pid"); pid && *pid > 1) started.insert(static_cast<pid_t>(*pid));
            }
        }
        return result;
    }

    // Runs the CLI with the fixture's environment, so it sees the same log path and temporary
    // directory as the daemon.
    testing::ProcessResult corvane(std::vector<std::string> arguments) { return runCorvane(arguments, options); }

    testing::TempHome home;
    testing::ProcessOptions options;
    FakeUpstream upstream;
    std::uint16_t port = 0;
    std::set<pid_t> started;
};

TEST_F(LifecycleTest, DaemonStartsServesReportsAndStops) {
    const auto start = startDaemon();
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    const auto startEnvelope = envelope(start.out);
    const auto& data = startEnvelope.at("data").as_object();
    EXPECT_EQ(data.at("status"), "started");
    EXPECT_EQ(data.at("daemon"), true);
    EXPECT_EQ(data.at("managed"), true);
    EXPECT_EQ(data.at("port"), port);
    EXPECT_EQ(data.at("provider"), "ollama");
    EXPECT_EQ(data.at("model"), "fake-model");
    const auto pid = data.at("pid").as_int64();
    // The PID the starter reports must belong to a live process whose command line marks it as a
    // proxy.
    EXPECT_TRUE(PidFile::isCorvaneProxyProcess(static_cast<pid_t>(pid)));

    // The daemon serves while the starter is gone.
    const auto status = corvane({"status", "--port", std::to_string(port), "--json"});
    // Status by port must find the daemon through its PID file ("running", owner "cli"), and must
    // report the model count from the HTTP side.
    ASSERT_EQ(status.status, 0) << status.err;
    const auto statusData = envelope(status.out).at("data").as_object();
    EXPECT_EQ(statusData.at("effective_status"), "running");
    EXPECT_EQ(statusData.at("running"), true);
    EXPECT_EQ(statusData.at("process").as_object().at("pid"), pid);
    EXPECT_EQ(statusData.at("process").as_object().at("owner"), "cli");
    const auto models = statusData.at("http").as_object().at("models_count").as_int64();
    EXPECT_GE(models, 1);

    // The plain-text status uses one fixed format. For example, PID 1234 on port 4000 with one
    // model prints "Corvane is running (PID 1234, port 4000)" followed by "  Models available: 1".
    const auto text = corvane({"status", "--port", std::to_string(port)});
    EXPECT_EQ(text.out, "Corvane is running (PID " + std::to_string(pid) + ", port " + std::to_string(port) +
                            ")\n  Models available: " + std::to_string(models) + "\n");

    // No --port is given: stop finds the daemon through the PID file alone, removes that file, and
    // leaves the process dead, with no follow-up actions suggested.
    const auto stop = corvane({"stop", "--json"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    const auto stopData = envelope(stop.out).at("data").as_object();
    EXPECT_EQ(stopData.at("status"), "stopped");
    EXPECT_EQ(stopData.at("pid"), pid);
    EXPECT_TRUE(envelope(stop.out).at("next_actions").as_array().empty());
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    EXPECT_FALSE(cli::CLIProxyRuntime::processIsAlive(static_cast<pid_t>(pid)));

    // After a stop, --require-running turns "not reachable" into exit status 3. Text mode prints
    // nothing on stdout and puts the error with its hint on stderr.
    const auto required = corvane({"status", "--port", std::to_string(port), "--require-running"});
    EXPECT_EQ(required.status, 3);
    EXPECT_EQ(required.out, "");
    EXPECT_EQ(required.err, "Error [E020_PROXY_STOPPED]: Corvane is not reachable on 127.0.0.1:" +
                                std::to_string(port) + ".\n  Hint: Run 'corvane start --port " + std::to_string(port) +
                                "' or 'corvane setup xcode'.\n");
    // In JSON mode the same failure goes to stdout as an envelope, and its first next action is
    // start_proxy.
    const auto requiredJson = corvane({"status", "--port", std::to_string(port), "--require-running", "--json"});
    EXPECT_EQ(requiredJson.status, 3);
    const auto failure = envelope(requiredJson.out);
    EXPECT_EQ(failure.at("error").as_object().at("code"), "E020_PROXY_STOPPED");
    EXPECT_EQ(failure.at("next_actions").as_array().at(0).as_object().at("id"), "start_proxy");

    // The daemon's output went to the log we named, never to the shared one.
    EXPECT_TRUE(fs::exists(home.root() / "proxy.log"));
    // Masking with perms::all compares only the permission bits, which must be exactly owner read
    // and write (0600).
    EXPECT_EQ(fs::status(home.root() / "proxy.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LifecycleTest, SecondDaemonOnAServedPortAdoptsTheRunningProxy) {
    const auto first = startDaemon();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The daemon's PID, read back so the later status and start calls can be matched against it.
    const auto pid = envelope(first.out).at("data").as_object().at("pid").as_int64();
    // Its PID file is lost: the proxy is only known by its command line now.
    PidFile::remove();

    // Without a PID file, status falls back to the command line and reports "running_discovered"
    // with the same PID.
    const auto status = corvane({"status", "--port", std::to_string(port), "--json"});
    const auto statusData = envelope(status.out).at("data").as_object();
    EXPECT_EQ(statusData.at("effective_status"), "running_discovered");
    EXPECT_EQ(statusData.at("process").as_object().at("pid"), pid);

    // A second start on the served port spawns nothing. It reports the running process's PID and
    // managed false.
    const auto second = startDaemon();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    const auto data = envelope(second.out).at("data").as_object();
    EXPECT_EQ(data.at("status"), "started");
    EXPECT_EQ(data.at("pid"), pid);
    EXPECT_EQ(data.at("managed"), false);

    // Stopping by port finds the proxy by discovery, which the status "stopped_discovered" reports
    // instead of "stopped".
    const auto stop = corvane({"stop", "--port", std::to_string(port), "--json"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    const auto stopData = envelope(stop.out).at("data").as_object();
    EXPECT_EQ(stopData.at("status"), "stopped_discovered");
    EXPECT_EQ(stopData.at("pid"), pid);
    EXPECT_FALSE(cli::CLIProxyRuntime::processIsAlive(static_cast<pid_t>(pid)));
}

TEST_F(LifecycleTest, DaemonThatNeverBecomesReadyLeavesNoKeyOrPidFile) {
    // Something else answers the port, and it is not ours.
    FakeUpstream squatter;
    // The squatter answers every request with an empty model list. The started daemon therefore
    // never gets the port, while the port still looks served.
    squatter.setFallback([](const testing::RecordedRequest&) { return FakeReply::json(200, R"({"data":[]})"); });
    port = squatter.port();
    // Passing a key makes the start write a temporary key file, so the empty TMPDIR check below
    // shows that the failed start removed that file.
    const auto start = startDaemon({"--key", "local-secret-key"});
    EXPECT_EQ(start.status, 1);
    const auto failure = envelope(start.out).at("error").as_object();
    EXPECT_EQ(failure.at("code"), "E012");
    EXPECT_EQ(failure.at("message"), "Daemon process failed to become ready.");
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    EXPECT_TRUE(fs::is_empty(home.root() / "tmp"));

    // A port that answers, but has no PID file, is refused with E013 instead of being stopped.
    const auto stop = corvane({"stop", "--port", std::to_string(port)});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "Error [E013]: Corvane appears to be running on port " + std::to_string(port) +
                            ", but no managed PID file was found.\n  Hint: This instance is running unmanaged. Stop it "
                            "from the original process/session, or kill it manually before retrying.\n");
    // Status reports the squatter as responding, with the 0 models from its empty list, and owner
    // external_or_gui.
    const auto status = corvane({"status", "--port", std::to_string(port)});
    EXPECT_EQ(status.out, "Corvane is responding on port " + std::to_string(port) +
                              " (0 models), but no CLI PID file was found. Owner: external_or_gui.\n");
}

TEST_F(LifecycleTest, ProcessIgnoringTermIsKilledAndPidFileRemoved) {
    // The fake ignores SIGTERM. The PID file is written by hand, so stop finds the fake as a
    // managed proxy.
    FakeProxyProcess stubborn(home.root(), port, true);
    PidFile::write(stubborn.pid());
    // An empty JSON settings file in the XcodeConfigManager settings directory is what makes stop
    // list remove_xcode_config as its first next action.
    fs::create_directories(cli::XcodeConfigManager::settingsDirectory());
    std::ofstream(cli::XcodeConfigManager::settingsFileURL()) << "{}";

    // Stop must escalate to a kill once SIGTERM is ignored. It reports "killed", and the PID file
    // is removed all the same.
    const auto stop = corvane({"stop", "--json"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    const auto result = envelope(stop.out);
    EXPECT_EQ(result.at("data").as_object().at("status"), "killed");
    EXPECT_EQ(result.at("data").as_object().at("pid"), stubborn.pid());
    EXPECT_EQ(result.at("next_actions").as_array().at(0).as_object().at("id"), "remove_xcode_config");
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    // Reaping confirms that SIGKILL, and not some other signal, ended the fake.
    EXPECT_TRUE(stubborn.endedByKill());
}

TEST_F(LifecycleTest, DiscoveredProcessesOnThePortAloneAreStopped) {
    FakeProxyProcess polite(home.root() / "a", port, false);
    // Picks a neighbouring port that stays in range: 4000 gives 4001, while 65535 gives 65534.
    const auto otherPort = static_cast<std::uint16_t>(port == 65535 ? port - 1 : port + 1);
    FakeProxyProcess elsewhere(home.root() / "b", otherPort, false);

    // Only the fake whose command line serves the given port may be stopped. The text output names
    // it as a discovered process.
    const auto stop = corvane({"stop", "--port", std::to_string(port)});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "Corvane stopped by discovered process PID " + std::to_string(polite.pid()) + ".\n");
    // False here means SIGTERM alone ended the polite fake, so no kill was needed; this call also
    // reaps it.
    EXPECT_FALSE(polite.endedByKill());
    // The fake on the neighbouring port must survive the stop.
    EXPECT_TRUE(cli::CLIProxyRuntime::processIsAlive(elsewhere.pid()));
}

TEST_F(LifecycleTest, ProcessesInAnotherNetworkNamespaceAreNeitherReportedNorStopped) {
    // Without a way to create a private network namespace, the test is skipped instead of failed.
    if (!testing::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace here";
    FakeProxyProcess isolated(home.root() / "isolated", port, false, true);
    // By its command line alone, the isolated fake does look like a proxy on this port.
    ASSERT_TRUE(PidFile::isCorvaneProxyProcess(isolated.pid()));

    // Discovery leaves out a process in another network namespace. Stop therefore finds nothing
    // (E010), status says "stopped", and the process stays alive.
    const auto stop = corvane({"stop", "--port", std::to_string(port), "--json"});
    EXPECT_EQ(stop.status, 1) << stop.out;
    EXPECT_EQ(envelope(stop.out).at("error").as_object().at("code"), "E010");
    const auto status = corvane({"status", "--port", std::to_string(port), "--json"});
    EXPECT_EQ(envelope(status.out).at("data").as_object().at("effective_status"), "stopped");
    EXPECT_TRUE(cli::CLIProxyRuntime::processIsAlive(isolated.pid()));
}

TEST_F(LifecycleTest, AProxyStartedThroughALinkOfAnotherNameKeepsItsPidFile) {
    const fs::path link = home.root() / "cv";
    // A link of another name to the real binary. The proxy must be recognised by what it runs, not
    // by its argv[0].
    fs::create_symlink(CORVANE_BINARY, link);
    // A foreground start, not --daemon. Only port discovery in TearDown will end it if the test
    // fails.
    testing::BackgroundProcess proxy(link.string(),
                                     {"start", "--provider", "ollama", "--upstream-url", upstream.baseURL(), "--model",
                                      "fake-model", "--port", std::to_string(port)},
                                     options.environment);
    // rfind with position 0 is a prefix test. The proxy's first output line must announce that it
    // is running.
    ASSERT_EQ(proxy.firstLine().rfind("Corvane running on port ", 0), 0u) << proxy.errorText();
    const auto pid = static_cast<std::int64_t>(proxy.pid());

    const auto status = corvane({"status", "--port", std::to_string(port), "--json"});
    const auto statusData = envelope(status.out).at("data").as_object();
    EXPECT_EQ(statusData.at("effective_status"), "running");
    EXPECT_EQ(statusData.at("process").as_object().at("pid"), pid);
    // The PID file must exist even though the process was started under the name "cv".
    EXPECT_TRUE(fs::exists(PidFile::pidFilePath()));

    // Stop finds the proxy through its PID file and reports a plain "stopped" with the same PID.
    const auto stop = corvane({"stop", "--port", std::to_string(port), "--json"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(envelope(stop.out).at("data").as_object().at("status"), "stopped");
    EXPECT_EQ(envelope(stop.out).at("data").as_object().at("pid"), pid);
}

TEST_F(LifecycleTest, NothingRunning) {
    // With nothing on the port and no PID file, stop fails with E010 and exit status 1.
    const auto stop = corvane({"stop", "--port", std::to_string(port), "--json"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(envelope(stop.out).at("error").as_object().at("code"), "E010");
    // Status treats "stopped" as a normal answer: exit 0, owner "none", and no pid key at all.
    const auto status = corvane({"status", "--port", std::to_string(port), "--json"});
    EXPECT_EQ(status.status, 0);
    const auto data = envelope(status.out).at("data").as_object();
    EXPECT_EQ(data.at("effective_status"), "stopped");
    EXPECT_EQ(data.at("process").as_object().at("owner"), "none");
    EXPECT_FALSE(data.at("process").as_object().contains("pid"));
}

TEST_F(LifecycleTest, GarbagePidFileAndBadPortsAreRefused) {
    // A PID file whose text is not a number.
    fs::create_directories(PidFile::pidFilePath().parent_path());
    std::ofstream(PidFile::pidFilePath()) << "not a pid";
    // Unreadable content is refused with E010, and the file is left in place.
    const auto stop = corvane({"stop", "--port", std::to_string(port)});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find("Error [E010]"), std::string::npos);
    EXPECT_TRUE(fs::exists(PidFile::pidFilePath()));

    // Out of range (65536), negative, hexadecimal, non-numeric and empty ports all exit with
    // status 64, both for --port and for -p.
    for (const char* bad : {"65536", "-1", "0x10", "abc", ""}) {
        EXPECT_EQ(corvane({"status", "--port", bad}).status, 64) << bad;
        EXPECT_EQ(corvane({"stop", "-p", bad}).status, 64) << bad;
    }
}

}  // namespace
}  // namespace corvane
