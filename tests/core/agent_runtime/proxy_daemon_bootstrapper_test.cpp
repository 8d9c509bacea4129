/*
 * Exercises ProxyDaemonBootstrapper::ensureRunning against a shell script that takes the command
 * line's place and records what it received: its arguments, its standard input, the target of its
 * fd 0 and its environment. Each fixture test reserves a loopback port, writes the script, and
 * points CORVANE_CLI_PATH at it through an environment map, which is the only environment the
 * child gets. A loopback probe decides whether a proxy already answers before anything is started.
 * The tests cover the argument list, key delivery on standard input, failure reports with capped
 * output, readiness timeouts, and the order of precondition checks. They also cover the executable
 * locator and the trimming helper.
 */
#include "core/agent_runtime/proxy_daemon_bootstrapper.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/platform/child_process.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "support/fake_models_server.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Kind = ProxyDaemonBootstrapError::Kind;
using Outcome = ProxyDaemonBootstrapResult::Outcome;

// Short pauses: the tests wait for "nothing answers" several times.
const ProxyDaemonBootstrapper::Timing quick{0.5, 3, 0.2, std::chrono::milliseconds(20)};

// A stand-in command line: records its arguments, its input and what its standard input is,
// writes FAKE_OUTPUT (or FAKE_FLOOD bytes) and exits with FAKE_EXIT.
constexpr const char* fakeCommandLine = R"(#!/bin/sh
d="$FAKE_RECORD"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args.tmp"
/usr/bin/readlink /proc/$$/fd/0 > "$d/fd0"
/usr/bin/env > "$d/env"
if [ -n "$FAKE_CLOSE_INPUT" ]; then exec 0<&-; else /bin/cat > "$d/input"; fi
if [ -n "$FAKE_FLOOD" ]; then /usr/bin/head -c "$FAKE_FLOOD" /dev/zero | /usr/bin/tr '\0' 'x'; fi
printf '%s' "$FAKE_OUTPUT"
/bin/mv "$d/args.tmp" "$d/args"
exit "${FAKE_EXIT:-0}"
)";

// Gives each test its own temporary home, a record folder and an executable script, and keeps one
// loopback port reserved for the test's whole lifetime.
class BootstrapperTest : public ::testing::Test {
protected:
    // owner_all is needed because the script is executed directly and the locator only accepts
    // files with an execute bit. The environment holds just the script path and the record folder,
    // so any variable seen in the child must come from this map.
    void SetUp() override {
        record = home.root() / "record";
        fs::create_directories(record);
        script = home.root() / "bin" / "corvane";
        testing::writeRaw(script, fakeCommandLine);
        fs::permissions(script, fs::perms::owner_all);
        environment = {{"CORVANE_CLI_PATH", script.string()}, {"FAKE_RECORD", record.string()}};
        // Held for the test: another test's proxy on this port would look like ours already running.
        settings.port = reservedPort.port();
        // ASSERT stops the test here, so later calls never run against port zero.
        ASSERT_NE(settings.port, 0);
    }

    // Passes the fixture's settings and environment, with home.root()/home as the home folder, so
    // the locator's home candidate lies inside the temporary tree.
    ProxyDaemonBootstrapResult ensure(const ProxyDaemonBootstrapper::Timing& timing = quick) {
        return ProxyDaemonBootstrapper::ensureRunning(settings, std::nullopt, environment, std::nullopt,
                                                      home.root() / "home", timing);
    }
    // Catches only ProxyDaemonBootstrapError, so other exception types, such as
    // child_process::InputError, still escape. When nothing is thrown, ADD_FAILURE has already
    // failed the test, and a cliNotFound error is returned only so that every path yields a value.
    ProxyDaemonBootstrapError failure(const ProxyDaemonBootstrapper::Timing& timing = quick) {
        try {
            const auto result = ensure(timing);
            ADD_FAILURE() << "no error, outcome " << rawValue(result.outcome);
        } catch (const ProxyDaemonBootstrapError& error) {
            return error;
        }
        return ProxyDaemonBootstrapError::cliNotFound();
    }
    // The script writes args under a temporary name and moves it into place as its last step
    // before exiting, so once the file exists it holds the full list.
    std::vector<std::string> recordedArguments() { return testing::lines(testing::readAll(record / "args")); }
    // fd0 is written before the script touches its input, so it exists whenever the script
    // started, even if the script never reaches args.
    bool scriptRan() { return fs::exists(record / "fd0"); }
    // Stores a credential by name through the same factory the bootstrapper reads from, before
    // ensure runs.
    void store(const std::string& name, const std::string& value) { SecretsProviderFactory::make()->set(name, value); }

    // Reserved for the fixture's lifetime so no other proxy binds it. Tests that start a
    // FakeModelsServer replace settings.port with that server's port instead.
    testing::ReservedLoopbackPort reservedPort;
    testing::TempHome home;
    fs::path record;
    fs::path script;
    EnvironmentMap environment;
    AgentLaunchSettings settings;
};

// A proxy that first answers 503 is not treated as running, so the script runs. The reply then
// changes to three models with authentication required, which yields started, 3 and true.
TEST_F(BootstrapperTest, KeyGoesOnStandardInputWithTheSettingsAsArguments) {
    testing::FakeModelsServer proxy;
    proxy.setReply(testing::ModelsReply::json(R"({"error":"starting"})", 503));
    settings.port = proxy.port();
    // The provider and key name carry spaces that are trimmed before use. The argument becomes
    // zai, the key is looked up as ZAI_API_KEY, and the stored value loses its surrounding spaces
    // before it is written with a trailing line feed.
    settings.providerID = " zai ";
    settings.upstreamURL = "http://127.0.0.1:9/v4";
    settings.modelID = "glm-4.7";
    settings.credentialKey = " ZAI_API_KEY ";
    settings.promptCachingMode = AgentLaunchSettings::PromptCachingMode::observeOnly;
    store("ZAI_API_KEY", "  zk-secret  ");

    // The proxy answers once the command line has run.
    auto answered = std::async(std::launch::async, [&] {
        // Polls every 10 ms for at most 500 rounds, about 5 seconds. Because args only appears by
        // rename at the script's end, the reply switches after the command line has finished.
        for (int round = 0; round < 500 && !fs::exists(record / "args"); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        proxy.setReply(
            testing::ModelsReply::json(R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"}],"corvane_authentication":"required"})"));
    });
    const auto result = ensure({0.5, 100, 0.2, std::chrono::milliseconds(20)});
    answered.get();
    EXPECT_EQ(result, (ProxyDaemonBootstrapResult{Outcome::started, 3, true}));
    // --key-stdin appears because a credential is set, and the observeOnly mode is spelled
    // observe-only on the command line.
    const std::vector<std::string> expected{"start", "--daemon", "--port", std::to_string(settings.port), "--json",
                                            "--provider", "zai", "--upstream-url", "http://127.0.0.1:9/v4",
                                            "--model", "glm-4.7", "--key-stdin", "--prompt-caching", "observe-only"};
    EXPECT_EQ(recordedArguments(), expected);
    EXPECT_EQ(testing::readAll(record / "input"), "zk-secret\n");
    // The child's environment is exactly the given one.
    const auto childEnvironment = testing::readAll(record / "env");
    EXPECT_NE(childEnvironment.find("FAKE_RECORD=" + record.string()), std::string::npos);
    // The home folder passed to ensureRunning is not exported to the child as HOME, and no secrets
    // folder variable is added either.
    EXPECT_EQ(childEnvironment.find("HOME="), std::string::npos) << childEnvironment;
    EXPECT_EQ(childEnvironment.find("CORVANE_SECRETS_DIR="), std::string::npos);
}

// Blank provider, key and model are all dropped from the arguments, leaving the default prompt
// caching value auto and no --key-stdin. Nothing listens on the reserved port, so the call ends in
// readinessTimedOut.
TEST_F(BootstrapperTest, WithoutCredentialTheChildReadsNothing) {
    settings.providerID = "  ";
    settings.credentialKey = " \t ";
    settings.modelID = "";
    // Our own input is a pipe here, as Xcode's protocol pipe is the launcher's: the child must not get it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The original standard input is duplicated first and restored after the call, so later tests
    // read from the real one. The pipe's write end is closed, so its read end would report end of
    // input.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const auto error = failure();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(error.kind, Kind::readinessTimedOut);
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"start", "--daemon", "--port",
                                                             std::to_string(settings.port), "--json",
                                                             "--prompt-caching", "auto"}));
    // The child's fd 0 is /dev/null rather than the inherited pipe, and cat read nothing from it.
    EXPECT_EQ(testing::readAll(record / "fd0"), "/dev/null\n");
    EXPECT_EQ(testing::readAll(record / "input"), "");
}

// The output cap is 8192 bytes. Output that is all white space becomes a fixed message, other
// output is trimmed, and longer output is cut to its first 8192 bytes.
TEST_F(BootstrapperTest, AFailedCommandLineReportsTheStartOfItsOutput) {
    struct Case {
        const char* name;
        EnvironmentMap extra;
        std::int32_t status;
        std::string message;
    };
    // In the cut-character case the script writes 8191 'x' bytes and then the two-byte sequence,
    // so the 8192-byte cap keeps only that sequence's first byte. That lone byte is what the
    // expected text replaces.
    const Case cases[] = {
        {"silent", {{"FAKE_EXIT", "1"}}, 1, "No diagnostic output."},
        {"blank", {{"FAKE_EXIT", "2"}, {"FAKE_OUTPUT", " \n\t "}}, 2, "No diagnostic output."},
        {"trimmed", {{"FAKE_EXIT", "4"}, {"FAKE_OUTPUT", "\n  Error [E002]: busy \n"}}, 4, "Error [E002]: busy"},
        {"20000 bytes", {{"FAKE_EXIT", "3"}, {"FAKE_FLOOD", "20000"}}, 3, std::string(8192, 'x')},
        // Far more than a pipe holds: drained, never a deadlock.
        {"flood", {{"FAKE_EXIT", "5"}, {"FAKE_FLOOD", "3000000"}}, 5, std::string(8192, 'x')},
        // A character cut at the limit becomes a replacement character.
        {"cut character", {{"FAKE_EXIT", "6"}, {"FAKE_FLOOD", "8191"}, {"FAKE_OUTPUT", "\xC3\xA9tail"}}, 6,
         std::string(8191, 'x') + "\xEF\xBF\xBD"},
    };
    // Each case starts again from the fixture environment, so a FAKE_ variable from one case
    // cannot leak into the next.
    const auto base = environment;
    for (const auto& c : cases) {
        environment = base;
        environment.insert(c.extra.begin(), c.extra.end());
        const auto error = failure();
        EXPECT_EQ(error.kind, Kind::cliFailed) << c.name;
        EXPECT_EQ(error.status, c.status) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        // what() joins a fixed prefix, the exit status and the message. For the trimmed case that
        // reads "(exit 4): Error [E002]: busy".
        EXPECT_EQ(std::string(error.what()),
                  "Corvane CLI could not start the proxy (exit " + std::to_string(c.status) + "): " + c.message)
            << c.name;
    }
}

// With quick timing and nothing on the reserved port, the call must fail well within 10 seconds.
// Its detail must match what a fresh probe of the same port reports with the same 0.2.
TEST_F(BootstrapperTest, NothingAnsweringAfterTheStartTimesOutWithTheLastProbe) {
    const auto started = std::chrono::steady_clock::now();
    const auto error = failure();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(error.kind, Kind::readinessTimedOut);
    EXPECT_EQ(error.port, settings.port);
    // Probing again after the failure gives a comparable message, because the port still has no
    // listener.
    const auto lastProbe = LocalProxyProbe::probe(settings.port, 0.2).errorMessage;
    ASSERT_TRUE(lastProbe.has_value());
    ASSERT_TRUE(error.detail.has_value());
    // curl's text carries its own elapsed time ("after 0 ms"), which differs between two probes.
    const auto withoutElapsed = [](const std::string& text) {
        return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
    };
    EXPECT_EQ(withoutElapsed(*error.detail), withoutElapsed(*lastProbe));
    EXPECT_EQ(std::string(error.what()), "Corvane did not become reachable on port " + std::to_string(settings.port) +
                                             " in time. Last probe: " + *error.detail);
    // Without a probe detail, the message ends after "in time." and has no Last probe part.
    EXPECT_EQ(std::string(ProxyDaemonBootstrapError::readinessTimedOut(4000, std::nullopt).what()),
              "Corvane did not become reachable on port 4000 in time.");
}

// The port answers with two models and authentication none, so the result is alreadyRunning, 2 and
// false. The credential is never looked up, even though it is not stored.
TEST_F(BootstrapperTest, AProxyAlreadyAnsweringStartsNothing) {
    testing::FakeModelsServer proxy;
    proxy.setReply(testing::ModelsReply::json(R"({"data":[{"id":"x"},{"id":"y"}],"corvane_authentication":"none"})"));
    settings.port = proxy.port();
    settings.credentialKey = "ZAI_API_KEY";  // not even looked up
    EXPECT_EQ(ensure(), (ProxyDaemonBootstrapResult{Outcome::alreadyRunning, 2, false}));
    // A missing fd0 shows the script was never executed.
    EXPECT_FALSE(scriptRan());
}

// Credential checks happen before the script is executed. An absent key and a whitespace-only
// value both give credentialUnavailable, and the message carries the trimmed name.
TEST_F(BootstrapperTest, CredentialsThatCannotBeSentStopBeforeAnythingRuns) {
    settings.credentialKey = " ZAI_API_KEY ";
    auto error = failure();
    EXPECT_EQ(error.kind, Kind::credentialUnavailable);
    EXPECT_EQ(std::string(error.what()),
              "The selected custom provider credential is unavailable in Keychain (ZAI_API_KEY). Open Corvane and "
              "save its API key again.");
    store("ZAI_API_KEY", "   ");
    EXPECT_EQ(failure().kind, Kind::credentialUnavailable);

    // Reserved names are refused even when a value is stored, and the name is reported with its
    // spaces and line feed trimmed.
    for (const std::string name : {"LITELLM_MASTER_KEY", "INPUT_OUTPUT_LOGGING_KEY"}) {
        store(name, "a-value-that-must-stay-here");
        settings.credentialKey = "  " + name + "\n";
        error = failure();
        EXPECT_EQ(error.kind, Kind::credentialReserved) << name;
        EXPECT_EQ(error.name, name);
        EXPECT_EQ(std::string(error.what()), "The selected custom provider credential (" + name +
                                                 ") is reserved for Corvane's own secrets and is never sent "
                                                 "upstream. Open Corvane and save its API key again.");
    }
    // None of the failures above reached the script.
    EXPECT_FALSE(scriptRan());

    // A missing command line is reported before the credential.
    environment.erase("CORVANE_CLI_PATH");
    // Guarded because a real executable at /usr/local/bin/corvane would be found as the last
    // candidate. The key is still a reserved name at this point, so cliNotFound winning shows that
    // the executable is checked before the credential.
    if (!CorvaneCLIExecutableLocator::isExecutableFile("/usr/local/bin/corvane")) {
        error = failure();
        EXPECT_EQ(error.kind, Kind::cliNotFound);
        EXPECT_EQ(std::string(error.what()), "Corvane CLI was not found. Reinstall Corvane Agent support from the app.");
    }
}

// The 300000-byte key is still being written when the child closes its input. The failure surfaces
// as child_process::InputError carrying EPIPE rather than as a bootstrap error, so ensure is
// called directly instead of through failure.
TEST_F(BootstrapperTest, AChildThatClosesItsInputGivesTheWriteError) {
    // More than a pipe holds, so the write is still going on when the child closes its end.
    store("ZAI_API_KEY", std::string(300000, 'k'));
    settings.credentialKey = "ZAI_API_KEY";
    environment["FAKE_CLOSE_INPUT"] = "1";
    try {
        ensure();
        ADD_FAILURE() << "the write should fail";
    } catch (const child_process::InputError& error) {
        EXPECT_EQ(error.errorNumber, EPIPE);
    }
    // The script did start; the error comes from writing to it.
    EXPECT_TRUE(scriptRan());
}

// Candidates are tried in this order: CORVANE_CLI_PATH, corvane beside the running executable,
// home/.corvane/bin/corvane, then /usr/local/bin/corvane. The injected check records each path,
// showing that the search stops at the first executable one and never checks a path twice.
TEST(CorvaneCLIExecutableLocatorTest, CandidatesInOrderEachLookedAtOnce) {
    const fs::path home = "/home/u";
    const fs::path running = "/opt/agent/bin/corvane-agent";
    struct Case {
        const char* name;
        EnvironmentMap environment;
        std::set<fs::path> executable;
        std::optional<fs::path> expected;
        std::vector<fs::path> looked;
    };
    const std::vector<fs::path> withoutVariable{"/opt/agent/bin/corvane", "/home/u/.corvane/bin/corvane",
                                                "/usr/local/bin/corvane"};
    // An empty variable is not checked at all. The variable's path is checked in standardised form
    // but returned exactly as given. When the standardised variable equals the next candidate,
    // that path is checked only once, which gives the same three checks as having no variable.
    const Case cases[] = {
        {"variable wins", {{"CORVANE_CLI_PATH", "/x/corvane"}}, {"/x/corvane", "/opt/agent/bin/corvane"},
         fs::path("/x/corvane"), {"/x/corvane"}},
        {"empty variable ignored", {{"CORVANE_CLI_PATH", ""}}, {"/opt/agent/bin/corvane"},
         fs::path("/opt/agent/bin/corvane"), {"/opt/agent/bin/corvane"}},
        {"not executable skipped", {{"CORVANE_CLI_PATH", "/x/corvane"}}, {"/home/u/.corvane/bin/corvane"},
         fs::path("/home/u/.corvane/bin/corvane"),
         {"/x/corvane", "/opt/agent/bin/corvane", "/home/u/.corvane/bin/corvane"}},
        {"returned as built", {{"CORVANE_CLI_PATH", "/x/./y/../corvane"}}, {"/x/corvane"},
         fs::path("/x/./y/../corvane"), {"/x/corvane"}},
        {"same after standardising", {{"CORVANE_CLI_PATH", "/opt/agent/./bin/corvane"}}, {},
         std::nullopt, withoutVariable},
        {"none", {}, {}, std::nullopt, withoutVariable},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> looked;
        const auto found = CorvaneCLIExecutableLocator::locate(c.environment, running, home, [&](const fs::path& path) {
            looked.push_back(path);
            return c.executable.count(path) > 0;
        });
        EXPECT_EQ(found, c.expected) << c.name;
        EXPECT_EQ(looked, c.looked) << c.name;
    }
    // Without the running executable's place the search starts at the home folder.
    std::vector<fs::path> looked;
    // Passing std::nullopt for the running executable removes the candidate beside it.
    CorvaneCLIExecutableLocator::locate({}, std::nullopt, home, [&](const fs::path& path) {
        looked.push_back(path);
        return false;
    });
    EXPECT_EQ(looked, (std::vector<fs::path>{"/home/u/.corvane/bin/corvane", "/usr/local/bin/corvane"}));
}

// Only an existing file with an execute bit counts; a folder, even with execute bits, does not.
TEST(CorvaneCLIExecutableLocatorTest, OnlyExecutableFilesCount) {
    testing::TempHome home;
    const fs::path plain = home.root() / "plain";
    testing::writeRaw(plain, "#!/bin/sh\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path folder = home.root() / "folder";
    fs::create_directories(folder);
    const fs::path runnable = home.root() / "runnable";
    testing::writeRaw(runnable, "#!/bin/sh\n");
    fs::permissions(runnable, fs::perms::owner_all);
    EXPECT_FALSE(CorvaneCLIExecutableLocator::isExecutableFile(home.root() / "missing"));
    EXPECT_FALSE(CorvaneCLIExecutableLocator::isExecutableFile(folder));
    EXPECT_TRUE(CorvaneCLIExecutableLocator::isExecutableFile(runnable));
    // Root may execute nothing without an execute bit either.
    EXPECT_FALSE(CorvaneCLIExecutableLocator::isExecutableFile(plain));
}

// Trims spaces, tabs, carriage returns and line feeds from both ends. Results that end up empty,
// and an empty optional, give nullopt. The two-byte sequences around x in the last case are
// stripped as well.
TEST(NonEmptyTrimmedTest, TrimsWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(nonEmptyTrimmed(std::string_view(" \t\n zai \r\n")), "zai");
    EXPECT_EQ(nonEmptyTrimmed(std::string_view(" \n ")), std::nullopt);
    EXPECT_EQ(nonEmptyTrimmed(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(nonEmptyTrimmed(std::optional<std::string>("\xC2\xA0x\xC2\xA0")), "x");
}

}  // namespace
}  // namespace corvane
