// corvane-agent run as Xcode runs it: no arguments, in a temporary home, ending either in the
// fake engine that the test installs or in one coded line on standard error.
#include "agent/corvane_agent.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <signal.h>
#include <unistd.h>

#include <map>

#include "cli/support/cli_proxy_runtime.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/agent_runtime/proxy_daemon_bootstrapper.hpp"
#include "core/format/json.hpp"
#include "core/platform/child_process.hpp"
#include "core/secrets/secrets_error.hpp"
#include "support/fake_models_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/process_runner.hpp"
#include "support/ready_runtime.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* runtimeMissingLine =
    "Corvane Agent error [E4-LAUNCH]: The managed OpenCode runtime is incomplete: Install or repair Corvane Agent "
    "from Xcode Setup before starting a new conversation.\n";

class CorvaneAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        homeDir = home.root() / "home";
        layout = ManagedAgentRuntimeLayout::standard(homeDir);
        seen = home.root() / "seen";
        fs::create_directories(seen);
        fs::create_directories(home.root() / "tmp");
        options.environment["CORVANE_PROXY_LOG"] = (home.root() / "proxy.log").string();
        options.environment["TMPDIR"] = (home.root() / "tmp").string();
        options.environment["CORVANE_AGENT_TEST_INHERITED"] = "not for the engine";
        // A command line that must never run unless a test says otherwise.
        writeFakeCLI("#!/bin/sh\necho ran > '" + (seen / "cli-ran").string() + "'\nexit 9\n");
        modelsServer.setReply(testing::ModelsReply::json(R"({"object":"list","corvane_authentication":"none","data":[]})"));
    }
    void TearDown() override {
        if (proxyPort)
            for (const auto& process : cli::CLIProxyRuntime::discoverStartProcesses(proxyPort))
                if (process.pid > 1) ::kill(process.pid, SIGKILL);
    }

    void writeFakeCLI(const std::string& script) {
        const fs::path cli = home.root() / "fake-cli" / "corvane";
        testing::writeRaw(cli, script);
        fs::permissions(cli, fs::perms::owner_all);
        options.environment["CORVANE_CLI_PATH"] = cli.string();
    }
    void writeSettings(std::uint16_t port, const std::string& extra = "") {
        testing::writeRaw(home.configDir() / "current-selection.json",
                          R"({"schema":3,"port":)" + std::to_string(port) + extra + "}");
    }
    void installRuntime(const std::string& script) { testing::installReadyRuntime(homeDir, script); }
    // Records its raw environment block and arguments, prints one word, exits 0.
    std::string recordingEngine() const {
        return "#!/bin/sh\ncat /proc/$$/environ > '" + (seen / "environ").string() + "'\nprintf '%s\\0' \"$0\" \"$@\" > '" +
               (seen / "arguments").string() + "'\nls -l /proc/$$/fd /proc/$PPID/fd > '" + (seen / "descriptors").string() + "'\nprintf engine-ran\n";
    }
    testing::ProcessResult runAgent() {
        return testing::runProcess(CORVANE_AGENT_BINARY, {}, options);
    }
    std::vector<boost::json::object> events() {
        std::vector<boost::json::object> result;
        for (const auto& line : testing::lines(testing::readAll(home.configDir() / "agent-launches.ndjson")))
            result.push_back(json::parse(line).as_object());
        return result;
    }
    std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        for (const auto& event : events()) names.emplace_back(event.at("name").as_string());
        return names;
    }
    std::vector<std::string> nulSeparated(const fs::path& file) {
        std::vector<std::string> parts;
        const std::string text = testing::readAll(file);
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\0', start);
            parts.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return parts;
    }
    // The environment the launcher itself was given.
    EnvironmentMap launcherEnvironment() {
        EnvironmentMap environment = processEnvironment();
        for (const auto& [name, value] : options.environment) {
            if (value) environment[name] = *value;
            else environment.erase(name);
        }
        return environment;
    }
    // The engine's descriptors below 10 (the shell keeps its own from 10 up) are exactly those the
    // launcher was given: nothing the launcher opened reaches the engine.
    void expectNoDescriptorLeaked() {
        std::map<std::string, std::map<int, std::string>> listings;
        std::string section;
        for (const auto& line : testing::lines(testing::readAll(seen / "descriptors"))) {
            if (line.rfind("/proc/", 0) == 0) {
                section = line;
                continue;
            }
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const auto nameStart = line.rfind(' ', arrow - 1) + 1;
            listings[section][std::stoi(line.substr(nameStart, arrow - nameStart))] = line.substr(arrow + 4);
        }
        ASSERT_EQ(listings.size(), 2u);
        const auto& engine = listings.begin()->first.find("/proc/" + std::to_string(::getpid()) + "/fd:") == 0
                                 ? std::next(listings.begin())->second
                                 : listings.begin()->second;
        const auto& launcherParent = &engine == &listings.begin()->second ? std::next(listings.begin())->second
                                                                          : listings.begin()->second;
        for (const auto& [fd, target] : engine) {
            if (fd < 3 || fd >= 10) continue;
            const auto inherited = launcherParent.find(fd);
            EXPECT_TRUE(inherited != launcherParent.end() && inherited->second == target) << fd << " -> " << target;
        }
    }
    // The engine got the plan for these settings, byte for byte, names in byte order.
    void expectEngineGotThePlan(const AgentLaunchSettings& settings) {
        const auto entries = nulSeparated(seen / "environ");
        EnvironmentMap received;
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            const auto equals = entry.find('=');
            names.push_back(entry.substr(0, equals));
            received[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        EXPECT_EQ(names.size(), received.size());
        ASSERT_TRUE(received.count("OPENCODE_CONFIG_CONTENT"));
        EXPECT_EQ(received.at("HOME"), homeDir.string());
        EXPECT_EQ(received.count("CORVANE_AGENT_TEST_INHERITED"), 0u);
        const auto apiKey = json::parse(received.at("OPENCODE_CONFIG_CONTENT"))
                                .at("provider").at("corvane").at("options").at("apiKey").as_string();
        const auto plan = AgentAdapterLaunchPlan::make(settings, std::string(apiKey), layout, launcherEnvironment(), homeDir);
        EXPECT_EQ(received, plan.environment);
        EXPECT_EQ(nulSeparated(seen / "arguments"), plan.arguments);
        EXPECT_EQ(plan.arguments,
                  (std::vector<std::string>{layout.engineExecutable().string(), "acp", "--hostname", "127.0.0.1"}));
        expectNoDescriptorLeaked();
    }

    testing::TempHome home;
    fs::path homeDir;
    fs::path seen;
    ManagedAgentRuntimeLayout layout;
    testing::ProcessOptions options;
    testing::FakeModelsServer modelsServer;
    std::uint16_t proxyPort = 0;
};

TEST_F(CorvaneAgentTest, NoRuntimeFailsBeforeTheProxyIsTouched) {
    // A malformed settings file counts as none: port 4000 in every event.
    testing::writeRaw(home.configDir() / "current-selection.json", "{\"schema\":3,");
    const auto result = runAgent();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, runtimeMissingLine);
    EXPECT_EQ(result.out, "");
    const auto journal = events();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].at("name"), "launcher_started");
    EXPECT_EQ(journal[1].at("name"), "launcher_failed");
    for (const auto& event : journal) {
        EXPECT_EQ(event.at("port"), 4000);
        EXPECT_FALSE(event.contains("modelID"));
    }
    EXPECT_EQ(journal[1].at("detail"),
              "E4-LAUNCH: The managed OpenCode runtime is incomplete: Install or repair Corvane Agent from Xcode Setup "
              "before starting a new conversation.");
    EXPECT_FALSE(fs::exists(seen / "cli-ran"));
    EXPECT_EQ(modelsServer.requestCount(), 0u);
}

TEST_F(CorvaneAgentTest, ARuntimeThatIsNotThePinnedOneIsNotReady) {
    writeSettings(modelsServer.port());
    installRuntime(recordingEngine());
    struct Case {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"garbage manifest", [&] { testing::writeRaw(layout.root / "corvane-runtime.json", "\x01garbage"); }},
        {"another release",
         [&] {
             auto text = testing::readAll(layout.root / "corvane-runtime.json");
             text.replace(text.find("1.18.4"), 6, "1.18.3");
             testing::writeRaw(layout.root / "corvane-runtime.json", text);
         }},
        {"changed engine", [&] { testing::writeRaw(layout.engineExecutable(), "#!/bin/sh\necho other\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installRuntime(recordingEngine());
        c.spoil();
        const auto result = runAgent();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, runtimeMissingLine);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fs::exists(seen / "environ"));
    EXPECT_EQ(modelsServer.requestCount(), 0u);
}

TEST_F(CorvaneAgentTest, ARunningProxyHandsOverToTheEngine) {
    testing::FakeUpstream upstream;
    proxyPort = testing::freeLoopbackPort();
    const auto started = testing::runCorvane({"start", "--daemon", "--port", std::to_string(proxyPort), "--provider",
                                              "ollama", "--upstream-url", upstream.baseURL(), "--model", "fake-model",
                                              "--json"},
                                             options);
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    writeSettings(proxyPort, R"(,"modelID":"fake-model","upstreamLabel":"Ollama \/ local")");
    installRuntime(recordingEngine());

    const auto result = runAgent();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "engine-ran");
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"launcher_started", "proxy_already_running", "adapter_exec"}));
    for (const auto& event : events()) {
        EXPECT_EQ(event.at("port"), proxyPort);
        EXPECT_EQ(event.at("modelID"), "fake-model");
        EXPECT_EQ(event.at("upstreamLabel"), "Ollama / local");
    }
    EXPECT_EQ(events()[2].at("detail"), "acp");
    EXPECT_FALSE(fs::exists(seen / "cli-ran"));
    expectEngineGotThePlan(AgentLaunchSettings::resolve(home.configDir() / "current-selection.json"));
}

TEST_F(CorvaneAgentTest, NoProxyStartsOneThroughTheCommandLine) {
    testing::FakeUpstream upstream;
    proxyPort = testing::freeLoopbackPort();
    options.environment["CORVANE_CLI_PATH"] = CORVANE_BINARY;
    writeSettings(proxyPort, R"(,"providerID":"ollama","upstreamURL":")" + upstream.baseURL() +
                                 R"(","modelID":"fake-model")");
    installRuntime(recordingEngine());

    const auto result = runAgent();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "engine-ran");
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"launcher_started", "proxy_started", "adapter_exec"}));
    for (const auto& event : events()) EXPECT_EQ(event.at("modelID"), "fake-model");
    expectEngineGotThePlan(AgentLaunchSettings::resolve(home.configDir() / "current-selection.json"));

    const auto stop = testing::runCorvane({"stop", "--json"}, options);
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
}

// Until the engine takes over, the launcher holds the local credential: it cannot be dumped, so
// its /proc files belong to root. The engine it execs is an ordinary process of its user again.
// Both are read from an unprivileged user, for whom that ownership tells.
TEST_F(CorvaneAgentTest, TheLauncherCannotBeDumpedTheEngineItBecomesCan) {
    testing::FakeUpstream upstream;
    proxyPort = testing::freeLoopbackPort();
    writeSettings(proxyPort, R"(,"providerID":"ollama","upstreamURL":")" + upstream.baseURL() +
                                 R"(","modelID":"fake-model")");
    installRuntime("#!/bin/sh\nstat -c %u /proc/$$/status > '" + (seen / "engine-owner").string() + "'\n" +
                   "grep SigIgn /proc/$$/status > '" + (seen / "engine-ignored").string() + "'\n");
    writeFakeCLI("#!/bin/sh\nstat -c %u /proc/$PPID/status > '" + (seen / "launcher-owner").string() + "'\n" +
                 "grep SigIgn /proc/$PPID/status > '" + (seen / "launcher-ignored").string() + "'\n" +
                 "exec '" CORVANE_BINARY "' \"$@\"\n");
    fs::permissions(home.root() / "fake-cli" / "corvane", fs::perms(0755));
    std::vector<std::string> handedOver = {home.root().string()};
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) handedOver.push_back(entry.path().string());
    const int status = testing::runUnprivileged(handedOver, [&] { return runAgent().status; });
    // The daemon is that user's, not ours: its PID file names it.
    if (const auto pid = std::atoi(testing::readAll(home.configDir() / "corvane.pid").c_str()); pid > 1) ::kill(pid, SIGKILL);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::readAll(seen / "launcher-owner"), "0\n");
    EXPECT_EQ(testing::readAll(seen / "engine-owner"), std::to_string(::geteuid() == 0 ? 65534 : ::geteuid()) + "\n");
    // The launcher ignores SIGXFSZ (a file-size limit fails its writes); the engine starts with the default.
    const auto ignoresFileSizeSignal = [](const std::string& line) {
        const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        return ((mask >> (SIGXFSZ - 1)) & 1) == 1;
    };
    EXPECT_TRUE(ignoresFileSizeSignal(testing::readAll(seen / "launcher-ignored")));
    EXPECT_FALSE(ignoresFileSizeSignal(testing::readAll(seen / "engine-ignored")));
}

TEST_F(CorvaneAgentTest, ADaemonFailureIsOneMaskedLine) {
    proxyPort = testing::freeLoopbackPort();
    writeSettings(proxyPort);
    installRuntime(recordingEngine());
    writeFakeCLI("#!/bin/sh\nprintf 'Authorization: Bearer sk-test-1234567890abcdef\\nsecond line\\n\\001\\377'\n"
                 "head -c 30000 /dev/zero | tr '\\0' x\nexit 3\n");
    const auto result = runAgent();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "Corvane Agent error [E2-DAEMON]: Corvane CLI could not start the proxy (exit 3): ";
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("sk-test"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_LT(result.err.size(), 8192u + prefix.size() + 32);
    const auto journal = events();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].at("name"), "launcher_failed");
    EXPECT_EQ("Corvane Agent error [" + std::string(journal[1].at("detail").as_string()).replace(9, 2, "]: ") + "\n",
              result.err);
    EXPECT_FALSE(fs::exists(seen / "environ"));
}

TEST_F(CorvaneAgentTest, AStoredCredentialThatCannotBeHandedOver) {
    proxyPort = testing::freeLoopbackPort();
    installRuntime(recordingEngine());
    const std::pair<std::string, std::string> cases[] = {
        {R"(,"credentialKey":" ZAI_API_KEY ")",
         "The selected custom provider credential is unavailable in Keychain (ZAI_API_KEY). Open Corvane and save its "
         "API key again."},
        {R"(,"credentialKey":"LITELLM_MASTER_KEY")",
         "The selected custom provider credential (LITELLM_MASTER_KEY) is reserved for Corvane's own secrets and is "
         "never sent upstream. Open Corvane and save its API key again."},
    };
    for (const auto& [setting, message] : cases) {
        writeSettings(proxyPort, setting);
        const auto result = runAgent();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Corvane Agent error [E2-DAEMON]: " + message + "\n");
        EXPECT_EQ(std::string(events().back().at("detail").as_string()), "E2-DAEMON: " + message);
    }
    EXPECT_FALSE(fs::exists(seen / "cli-ran"));
}

TEST_F(CorvaneAgentTest, FailuresAfterTheProxyAnswers) {
    writeSettings(modelsServer.port());
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string line;
    } cases[] = {
        {"engine not a program",
         [&] { installRuntime("this is not a program\n"); },
         "Corvane Agent error [E4-EXEC]: Could not launch the managed adapter: Exec format error\n"},
        {"profile is a file",
         [&] {
             installRuntime(recordingEngine());
             fs::remove_all(layout.configDirectory);
             testing::writeRaw(layout.configDirectory, "x");
         },
         "Corvane Agent error [E4-RUNTIME]: Could not prepare the Xcode agent configuration at " +
             layout.configDirectory.string() + ".\n"},
        {"credential store unreadable",
         [&] {
             fs::remove_all(layout.configDirectory);
             installRuntime(recordingEngine());
             modelsServer.setReply(testing::ModelsReply::json(R"({"corvane_authentication":"required","data":[]})"));
             fs::create_directories(home.secretsDir() / "secrets.json");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto result = runAgent();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (!c.line.empty()) {
            EXPECT_EQ(result.err, c.line);
        } else {
            EXPECT_EQ(result.err.rfind("Corvane Agent error [E4-LAUNCH]: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find("secrets.json"), std::string::npos) << result.err;
        }
        EXPECT_EQ(eventNames().back(), "launcher_failed");
        EXPECT_FALSE(fs::exists(seen / "environ"));
    }
}

TEST_F(CorvaneAgentTest, AnUnwritableJournalChangesNothing) {
    writeSettings(modelsServer.port());
    fs::create_directories(home.configDir() / "agent-launches.ndjson");
    auto result = runAgent();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, runtimeMissingLine);

    installRuntime(recordingEngine());
    result = runAgent();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "engine-ran");
    EXPECT_TRUE(fs::exists(seen / "environ"));
}

TEST(CorvaneAgentCodesTest, ErrorCodesAndAdapterDetail) {
    struct Case {
        std::function<void()> raise;
        const char* code;
    } cases[] = {
        {[] { throw ProxyDaemonBootstrapError::cliNotFound(); }, "E2-DAEMON"},
        {[] { throw ProxyDaemonBootstrapError::credentialUnavailable("ZAI_API_KEY"); }, "E2-DAEMON"},
        {[] { throw ProxyDaemonBootstrapError::readinessTimedOut(4000, std::nullopt); }, "E2-DAEMON"},
        {[] { throw AgentAdapterLaunchError::engineMissing("/x"); }, "E4-RUNTIME"},
        {[] { throw AgentAdapterLaunchError::configUnavailable("/y"); }, "E4-RUNTIME"},
        {[] { throw AgentRuntimeManagerError::installedRuntimeInvalid("z"); }, "E4-LAUNCH"},
        {[] { throw child_process::SpawnError("could not start", 2); }, "E4-LAUNCH"},
        {[] { throw json::WriteError("JSON cannot represent NaN or infinity."); }, "E4-LAUNCH"},
        {[] { throw std::runtime_error("other"); }, "E4-LAUNCH"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& error) {
            EXPECT_EQ(CorvaneAgent::errorCode(error), c.code) << error.what();
        }
    }
    const auto daemon = ProxyDaemonBootstrapError::cliFailed(3, "Authorization: Bearer sk-secret-value\nnext");
    const auto masked = CorvaneAgent::errorMessage("E2-DAEMON", daemon);
    EXPECT_EQ(masked.find("sk-secret-value"), std::string::npos) << masked;
    EXPECT_EQ(masked.find('\n'), std::string::npos) << masked;
    const auto plain = std::runtime_error("a\nb");
    EXPECT_EQ(CorvaneAgent::errorMessage("E4-LAUNCH", plain), "a\nb");

    AgentAdapterLaunchPlan plan;
    plan.arguments = {"/engine"};
    EXPECT_EQ(CorvaneAgent::adapterDetail(plan), "unknown adapter");
    plan.arguments = {"/engine", "acp", "--hostname", "127.0.0.1"};
    EXPECT_EQ(CorvaneAgent::adapterDetail(plan), "acp");
    plan.arguments.clear();
    EXPECT_EQ(CorvaneAgent::adapterDetail(plan), "unknown adapter");
}

}  // namespace
}  // namespace corvane
