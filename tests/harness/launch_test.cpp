// The built wlft launching a fake engine: the hand-over, the engine's environment, the live
// lease while the fake runs and after it ends.
#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/session/session_manager.hpp"
#include "support/child_process.hpp"
#include "launch_fakes.hpp"
#include "support/file_text.hpp"
#include "support/pseudo_terminal.hpp"

#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;
using testing::environmentBlock;

// Records its pid, arguments, raw environment block and open descriptors into $FAKE_OUT, then
// waits until "$FAKE_OUT/go" exists.
constexpr const char* kFakeEngine = "#!/bin/sh\n"
                                    "echo $$ > \"$FAKE_OUT/pid\"\n"
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_OUT/args\"\n"
                                    "cat /proc/$$/environ > \"$FAKE_OUT/environ\"\n"
                                    // One command, no pipeline: a pipeline's own pipe ends would be listed.
                                    "ls /proc/$$/fd > \"$FAKE_OUT/fds\"\n"
                                    "touch \"$FAKE_OUT/ready\"\n"
                                    "while [ ! -e \"$FAKE_OUT/go\" ]; do sleep 0.05; done\n";

// Polls every 50 ms up to 600 times, about 30 seconds, and returns false on timeout, so the
// caller's ASSERT can print wlft's stderr instead of hanging.
bool waitFor(const fs::path& file) {
    for (int i = 0; i < 600; ++i) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class LaunchTest : public testing::LaunchFixture {
protected:
    void SetUp() override {
        // The route reports reachable on port 4100, which the engine later finds in the provider's
        // baseURL.
        installFakes("WLFT_OPENCODE_PATH", engine, kFakeEngine,
                     R"({"port":4100,"provider":"p","model":"m","reachable":true})");
        fs::create_directories(repository);
        fs::create_directories(out);
        home.setEnv("FAKE_OUT", out.string());
        home.setEnv("WLFT_PROFILE", std::nullopt);
        home.setEnv("WLFT_ALLOW_UNKNOWN_IMAGES", std::nullopt);
    }

    // Starts wlft (or another program) with its output in files and no other descriptor of the
    // test's; returns its pid.
    int start(const std::vector<std::string>& arguments, const fs::path& program = WLFT_BINARY) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // O_CLOEXEC keeps these files from reaching the child under their own numbers; they go in
        // through setup.output and setup.error, and onlyStandardStreams is set so the child starts
        // with only the standard descriptors, which the descriptor comparison depends on.
        int output = ::open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int error = ::open((out / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        corvane::testing::SpawnSetup setup;
        setup.output = output;
        setup.error = error;
        setup.workingDirectory = home.root();
        setup.onlyStandardStreams = true;
        int pid = corvane::testing::spawnProcess(argv, setup);
        ::close(output);
        ::close(error);
        return pid;
    }

    WayloftPaths paths() const { return WayloftPaths(home.root() / "wayloft"); }

    // The descriptors the fake engine listed.
    std::set<std::string> descriptorsListed() const {
        // Reads the fds listing as whitespace-separated names into a set, so only which
        // descriptors are open matters, not their order.
        std::istringstream listed(readAll(out / "fds"));
        std::set<std::string> result;
        for (std::string descriptor; listed >> descriptor;) result.insert(descriptor);
        return result;
    }

    fs::path engine = home.root() / "bin" / "opencode";
    fs::path repository = home.root() / "R";
    fs::path out = home.root() / "out";
    ProcessRunner runner;
};

// Checks that wlft hands over to the engine in the same process, with exactly the baseline
// descriptors and the expected environment, and that the session lease tracks the engine while it
// runs and after it exits.
TEST_F(LaunchTest, WlftBecomesTheEngineAndItsLeaseFollowsIt) {
    // What the fake holds open when started directly with only the standard streams: the same
    // set must reach it through wlft, not one descriptor more or less.
    writeRaw(out / "go", "");
    // Starting the engine itself, with no wlft in between, gives the baseline descriptor set.
    const int direct = start({}, engine);
    ASSERT_EQ(corvane::testing::waitProcess(direct), 0);
    const std::set<std::string> baselineDescriptors = descriptorsListed();
    fs::remove(out / "go");
    fs::remove(out / "ready");
    for (const char* standard : {"0", "1", "2"}) EXPECT_TRUE(baselineDescriptors.contains(standard)) << standard;

    const int pid = start({"--dir", "R", "--profile", "full", "run", "hi"});
    ASSERT_TRUE(waitFor(out / "ready")) << readAll(out / "stderr");
    // The engine reports the pid of the spawned wlft, so wlft replaced itself with the engine
    // instead of starting it as a child.
    EXPECT_EQ(readAll(out / "pid"), std::to_string(pid) + "\n");
    // Of "--dir R --profile full run hi", only "run hi" reaches the engine; wlft takes its own
    // options.
    EXPECT_EQ(readAll(out / "args"), "run\nhi\n");
    // Nothing of wlft's reaches the engine, and nothing the engine needs is closed.
    EXPECT_EQ(descriptorsListed(), baselineDescriptors);
    EXPECT_EQ(readAll(out / "stderr"), "\n  Wayl\u2735ft\n  Powered by Corvane\n  Run on Open Code\n");

    auto environment = environmentBlock(readAll(out / "environ"));
    const fs::path root = home.root() / "wayloft" / ".wayloft";
    EXPECT_EQ(environment["WLFT_PROFILE"], "full");
    EXPECT_EQ(environment["PWD"], repository.string());
    EXPECT_EQ(environment["WLFT_HARNESS"], "opencode");
    EXPECT_EQ(environment["WLFT_THREAD_NEW"], "1");
    EXPECT_EQ(environment["WLFT_EXECUTABLE"], fs::canonical(WLFT_BINARY).string());
    EXPECT_EQ(environment["WLFT_CORVANE_PATH"], corvane.string());
    EXPECT_EQ(environment["OPENCODE_CLIENT"], "wayloft");
    EXPECT_EQ(environment["FAKE_OUT"], out.string()) << "the rest is inherited";
    // The session id is uppercase in WLFT_SESSION_ID but lowercase in the continuity folder and
    // lease file names, and the lease name also carries the engine's pid.
    const std::string session = environment["WLFT_SESSION_ID"];
    auto id = Uuid::parse(session);
    ASSERT_TRUE(id) << session;
    EXPECT_EQ(session, id->upper());
    EXPECT_EQ(environment["WLFT_CONTINUITY_DIR"], (root / "continuity" / id->lower()).string());
    EXPECT_EQ(environment["WLFT_SESSION_LEASE"],
              (root / "sessions" / ("lease-" + id->lower() + "-" + std::to_string(pid) + ".json")).string());

    const fs::path projection = environment["OPENCODE_CONFIG_DIR"];
    EXPECT_EQ(projection.parent_path(), root / "projections");
    EXPECT_TRUE(projection.filename().string().starts_with("pack-9-"));
    // 7 characters of "pack-9-" plus the 36 of a hyphenated UUID.
    EXPECT_EQ(projection.filename().string().size(), 7u + 36u);
    EXPECT_TRUE(fs::is_regular_file(projection / "plugins" / "wayloft-cockpit.js"));
    EXPECT_TRUE(fs::is_regular_file(projection / "tui.json"));
    EXPECT_EQ(environment["OPENCODE_TUI_CONFIG"], (projection / "tui.json").string());
    auto document = boost::json::parse(environment["OPENCODE_CONFIG_CONTENT"]).as_object();
    // The full profile leaves out the tools key.
    EXPECT_FALSE(document.contains("tools")) << "the full profile";
    EXPECT_EQ(document.at("shell").as_string(), (projection / "wlft-agent-shell").string());
    EXPECT_EQ(document.at("provider").at("corvane").at("options").at("baseURL"), "http://127.0.0.1:4100/v1");

    // While the engine runs the lease is live; a signal waits for it.
    WayloftSessionManager manager(paths(), runner);
    // The engine is blocked waiting for "go", so this reads the lease while the session is still
    // live.
    auto live = manager.status();
    EXPECT_TRUE(live.active);
    ASSERT_TRUE(live.lease);
    EXPECT_EQ(live.lease->activity, WayloftSessionActivity::starting);
    EXPECT_EQ(live.lease->harness, WayloftHarness::opencode);
    EXPECT_EQ(live.lease->repository, repository.string());
    // The signal lands as one 0600 file named by its id in the pending folder whose path the
    // engine was given.
    auto signal = manager.enqueue(WayloftCockpitSignalType::waypoint, std::chrono::system_clock::now());
    const fs::path pending = environment["WLFT_SIGNAL_PENDING_DIR"];
    EXPECT_EQ(namesIn(pending), std::vector<std::string>{signal.id.lower() + ".json"});
    EXPECT_EQ(fileMode(pending / (signal.id.lower() + ".json")), 0600u);
    const std::string leaseText = readAll(environment["WLFT_SESSION_LEASE"]);

    // Releasing the engine lets it exit 0; status then reports the lease ended with the signal
    // still pending, yet the lease file text is unchanged, so the ended state is not written into
    // that file.
    writeRaw(out / "go", "");
    EXPECT_EQ(corvane::testing::waitProcess(pid), 0);
    auto ended = manager.status();
    EXPECT_FALSE(ended.active);
    ASSERT_TRUE(ended.lease);
    EXPECT_EQ(ended.lease->activity, WayloftSessionActivity::ended);
    EXPECT_EQ(ended.pendingSignals, 1);
    EXPECT_EQ(readAll(environment["WLFT_SESSION_LEASE"]), leaseText);

    // Another launch makes another projection and keeps the first.
    auto again = corvane::testing::runProcess(WLFT_BINARY, {"exec", "hi", "--dir", repository.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readAll(out / "args"), "run\nhi\n");
    EXPECT_EQ(namesIn(root / "projections").size(), 2u);
}

TEST_F(LaunchTest, OptionsSessionsAndTheBanner) {
    writeRaw(out / "go", "");
    fs::create_directories(home.root() / "parent" / "R");
    struct Case {
        std::vector<std::string> arguments;
        const char* engineArguments;
        const char* threadNew;
        // WLFT_UNATTENDED: only `run` without its interactive mode has nobody watching.
        std::optional<std::string> unattended;
    };
    const std::vector<Case> cases{
        {{"--dir", "parent/./R", "--profile", "full", "-m", "p/m"}, "-m\np/m\n", "1", std::nullopt},
        {{"resume", "abc", "--fork", "--dir", "parent/R"}, "--session\nabc\n--fork\n", "0", std::nullopt},
        {{"exec", "hi", "--allow-unknown-images", "--dir", "parent/R"}, "run\nhi\n", "1", "1"},
        {{"exec", "-i", "hi", "--dir", "parent/R"}, "run\n-i\nhi\n", "1", std::nullopt},
        {{"--fork", "--session=x", "--dir", "parent/R"}, "--fork\n--session=x\n", "0", std::nullopt},
        {{"-c", "--dir", "parent/R", "--dir"}, "-c\n", "0", std::nullopt},
    };
    // An inherited value never reaches an engine someone watches.
    home.setEnv("WLFT_UNATTENDED", "1");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arguments.front());
        auto result = wlft(testCase.arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "\n  Wayl\u2735ft\n  Powered by Corvane\n  Run on Open Code\n");
        EXPECT_EQ(readAll(out / "args"), testCase.engineArguments);
        auto environment = environmentBlock(readAll(out / "environ"));
        EXPECT_EQ(environment["WLFT_THREAD_NEW"], testCase.threadNew);
        const auto unattended = environment.find("WLFT_UNATTENDED");
        EXPECT_EQ(unattended == environment.end() ? std::nullopt : std::optional(unattended->second),
                  testCase.unattended);
        EXPECT_EQ(environment["PWD"], (home.root() / "parent" / "R").string());
        auto lease = boost::json::parse(readAll(environment["WLFT_SESSION_LEASE"])).as_object();
        EXPECT_EQ(lease.at("repository").as_string(), (home.root() / "parent" / "R").string());
    }

    // On a terminal the banner is styled with bold and dim escapes when NO_COLOR is unset, and
    // plain when NO_COLOR is set, even to the empty string.
    for (const auto& [noColor, styled] : {std::pair<std::optional<std::string>, bool>{std::nullopt, true},
                                          std::pair<std::optional<std::string>, bool>{"", false}}) {
        auto result = corvane::testing::runOnTerminal({WLFT_BINARY, "--dir", repository.string()}, {},
                                                      {{"NO_COLOR", noColor}});
        EXPECT_EQ(result.exitStatus, 0) << result.transcript;
        EXPECT_EQ(result.transcript.find("\x1b[1mWayl\u2735ft\x1b[0m") != std::string::npos, styled) << result.transcript;
        EXPECT_EQ(result.transcript.find("\x1b[2mRun on Open Code\x1b[0m") != std::string::npos, styled);
        EXPECT_NE(result.transcript.find("Powered by Corvane"), std::string::npos);
    }
}

// With the route unreachable, every launch form exits 1 with the same message before the engine
// starts or anything under the Wayloft root is created.
TEST_F(LaunchTest, AnUnreachableRouteStopsEveryLaunchBeforeAnythingStarts) {
    writeRaw(out / "go", "");
    writeRaw(corvane.string() + ".status", R"({"owner":"none","port":4000,"reachable":false,"selected":false})");
    const std::vector<std::vector<std::string>> launches{{}, {"--dir", "R"}, {"exec", "hi"}, {"resume"}, {"resume", "abc"}};
    for (const auto& arguments : launches) {
        SCOPED_TRACE(arguments.empty() ? "wlft" : arguments.front());
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "wlft: Corvane route is not reachable. Run `wlft route set --provider <id> --model <id>` "
                              "first.\n");
    }
    EXPECT_FALSE(fs::exists(out / "args")) << "the engine never started";
    const fs::path root = home.root() / "wayloft" / ".wayloft";
    for (const char* made : {"projections", "sessions", "continuity", "identity.json"})
        EXPECT_FALSE(fs::exists(root / made)) << made;
}

// Twenty rounds of two simultaneous --continue launches into the same repository, each of which
// must exit 0.
TEST_F(LaunchTest, TwoLaunchesAtOnceBothStart) {
    writeRaw(out / "go", "");
    fs::create_directories(out / "race");
    for (int round = 0; round < 20; ++round) {
        std::vector<int> pids;
        for (int launch = 0; launch < 2; ++launch) {
            const fs::path error = out / "race" / (std::to_string(round) + "-" + std::to_string(launch));
            int descriptor = ::open(error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            corvane::testing::SpawnSetup setup;
            setup.output = descriptor;
            setup.error = descriptor;
            setup.workingDirectory = home.root();
            pids.push_back(corvane::testing::spawnProcess(
                {WLFT_BINARY, "exec", "hi", "--continue", "--dir", repository.string()}, setup));
            ::close(descriptor);
        }
        for (std::size_t launch = 0; launch < pids.size(); ++launch)
            EXPECT_EQ(corvane::testing::waitProcess(pids[launch]), 0)
                << "round " << round << ": " << readAll(out / "race" / (std::to_string(round) + "-" + std::to_string(launch)));
    }
    // The link leads to one of the leases, and no temporary link is left beside it.
    const fs::path sessions = home.root() / "wayloft" / ".wayloft" / "sessions";
    // current.json must be a link whose target is a regular file, since is_regular_file follows
    // the link.
    EXPECT_TRUE(fs::is_symlink(sessions / "current.json"));
    EXPECT_TRUE(fs::is_regular_file(sessions / "current.json"));
    for (const auto& name : namesIn(sessions)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// --continue takes the repository's session even when an older writer let its state outgrow the
// read cap; when a session cannot be read at all, the new one it starts instead is announced.
TEST_F(LaunchTest, ContinuingKeepsTheThreadOrSaysWhy) {
    writeRaw(out / "go", "");
    // A fixed id lets the test tell whether the launch continued this session or started a new
    // one.
    const Uuid id = *Uuid::parse("7c0d5a1e-3f2b-4e8a-9c6d-1b0a2f3e4d5c");
    WayloftContinuityStore(paths(), runner).enter(id, repository, WayloftHarness::opencode, std::nullopt, "harness-entry",
                                                  true);
    const fs::path state = paths().root() / "continuity" / id.lower() / "state.json";
    const std::string saved = readAll(state);
    const std::string banner = "\n  Wayl\u2735ft\n  Powered by Corvane\n  Run on Open Code\n";
    struct Case {
        const char* name;
        std::string state;
        bool continues;
    };
    const Case cases[] = {
        {"over the cap", saved.substr(0, saved.size() - 1) + ",\"old\":\"" + std::string(files::kStateFileBytes, 'x') + "\"}",
         true},
        {"broken", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRaw(state, c.state);
        auto result = wlft({"exec", "hi", "--continue", "--dir", repository.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string session = environmentBlock(readAll(out / "environ"))["WLFT_SESSION_ID"];
        // The launch continued exactly when WLFT_SESSION_ID equals the fixed id in uppercase.
        EXPECT_EQ(session == id.upper(), c.continues);
        if (c.continues) {
            EXPECT_EQ(result.err, banner);
        } else {
            // For an unreadable state the notice comes before the banner and names the state
            // file's path.
            const std::string notice = "wlft: A Wayloft session could not be read, so a new one starts instead of continuing: ";
            EXPECT_TRUE(result.err.starts_with(notice)) << result.err;
            EXPECT_TRUE(result.err.ends_with("\n" + banner)) << result.err;
            EXPECT_NE(result.err.find(state.string()), std::string::npos) << "the notice names the file";
        }
    }
}

// A first launch creates the Wayloft root with every folder 0700 and every file 0600, or 0700 when
// executable.
TEST_F(LaunchTest, AFreshHomeIsPrivate) {
    writeRaw(out / "go", "");
    auto result = wlft({"exec", "hi", "--dir", "R"});
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path root = home.root() / "wayloft" / ".wayloft";
    auto environment = environmentBlock(readAll(out / "environ"));
    const fs::path projection = environment["OPENCODE_CONFIG_DIR"];
    for (const fs::path& made : {root / "sessions", root / "skills", root / "projections", projection,
                                 fs::path(environment["WLFT_SIGNAL_PENDING_DIR"]),
                                 fs::path(environment["WLFT_SIGNAL_ACK_DIR"]), root / "identity.json"})
        EXPECT_TRUE(fs::exists(made)) << made;
    EXPECT_EQ(fileMode(projection / "wlft-agent-shell"), 0700u);
    testing::expectPrivateTree(root);

    // A folder the user made looser stays so; what is made inside it is private.
    fs::permissions(root / "projections", fs::perms(0755));
    auto again = wlft({"exec", "hi", "--dir", "R"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fileMode(root / "projections"), 0755u);
    testing::expectPrivateTree(root, {root / "projections"});
}

TEST_F(LaunchTest, FailuresKeepTheHarnessInControl) {
    // Argument errors exit 1, and nothing is written under the home's wayloft folder before the
    // arguments are checked.
    auto noValue = corvane::testing::runProcess(WLFT_BINARY, {"--profile"});
    EXPECT_EQ(noValue.status, 1);
    EXPECT_EQ(noValue.err, "wlft: --profile requires lean or full\n");
    // Profile names are case-sensitive, so "Full" is refused.
    auto capital = corvane::testing::runProcess(WLFT_BINARY, {"--profile", "Full"});
    EXPECT_EQ(capital.err, "wlft: Unknown context profile. Use --profile lean or --profile full.\n");
    EXPECT_FALSE(fs::exists(home.root() / "wayloft")) << "nothing is written before the checks";

    const fs::path folder = home.root() / "folder";
    fs::create_directories(folder);
    for (const auto& [path, reason] : {std::pair{folder, "Permission denied"},
                                       std::pair{home.root() / "missing", "No such file or directory"}}) {
        corvane::testing::ProcessOptions options;
        // This run's environment names the engine path directly: a folder fails with "Permission
        // denied" and a missing path with "No such file or directory", and the message ends with
        // the path and that reason.
        options.environment["WLFT_OPENCODE_PATH"] = path.string();
        auto result = corvane::testing::runProcess(WLFT_BINARY, {"--dir", repository.string()}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.ends_with("wlft: Failed to launch executable at " + path.string() + ": " + reason + "\n"))
            << result.err;
    }
}

}  // namespace
}  // namespace wayloft
