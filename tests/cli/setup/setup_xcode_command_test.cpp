// setup xcode: the real binary against a fake upstream (daemon started, then found running),
// and its work in-process with a launch of the test's own.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "cli/command.hpp"
#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/commands/setup/setup_command.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/secrets/api_key_validator.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "support/fake_models_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using cli::CLIProxyRuntime::DaemonLaunchRequest;
using cli::CLIProxyRuntime::DaemonLaunchResult;

// Dereferences the optional from secretKey() without a check, so it relies on the z.AI provider
// having a secret key name; the tests use that name both as an environment variable and as the key
// under which the secrets store holds the z.AI key.
std::string zaiVariable() { return std::string(*UpstreamProvider(UpstreamProvider::zAI).secretKey()); }

// No provider counts as configured through this machine's own environment.
void clearProviderVariables(testing::TempHome& home, testing::ProcessOptions* options = nullptr) {
    // Providers whose secretKey() is empty are skipped; each named one is unset both in the
    // temporary home and, when options is given, in the environment handed to the spawned binary,
    // so neither the in-process code nor the child sees a key.
    for (UpstreamProvider provider : UpstreamProvider::allCases()) {
        const auto name = provider.secretKey();
        if (!name) continue;
        home.setEnv(std::string(*name), std::nullopt);
        if (options) options->environment[std::string(*name)] = std::nullopt;
    }
}

// A fresh store from the factory each call; tests expect an empty list to prove that a run stored
// no key at all.
std::vector<std::string> storedNames() { return SecretsProviderFactory::make()->list(); }

// Runs the real binary against a fake upstream on a loopback port chosen per test; the port is
// shared by setup(), summary() and the destructor's cleanup.
class SetupXcodeTest : public ::testing::Test {
protected:
    SetupXcodeTest() {
        // Both the temporary folder and the proxy log live inside the temporary home; the failure
        // test relies on proxy.log being absent to show that no daemon was launched.
        fs::create_directories(home.root() / "tmp");
        options.environment["CORVANE_PROXY_LOG"] = (home.root() / "proxy.log").string();
        options.environment["TMPDIR"] = (home.root() / "tmp").string();
        clearProviderVariables(home, &options);
        // Any target ending in /models gets a two-entry listing, and every other request gets the
        // fake's default reply.
        upstream.setFallback([](const testing::RecordedRequest& request) {
            if (request.target.ends_with("/models")) {
                return testing::FakeReply::json(200, R"({"object":"list","data":[{"id":"alpha"},{"id":"beta"}]})");
            }
            return testing::FakeUpstream::defaultReply(request);
        });
        port = testing::freeLoopbackPort();
    }

    // Every daemon a test started ends here, also when the test failed half-way.
    ~SetupXcodeTest() override {
        // Three sweeps 50 ms apart, so a start process that is found only on a later sweep is
        // still killed; pid > 1 keeps kill() away from 0 and 1, where 0 would signal the test's
        // own process group.
        for (int round = 0; round < 3; ++round) {
            for (const auto& process : cli::CLIProxyRuntime::discoverStartProcesses(port)) {
                if (process.pid > 1) ::kill(process.pid, SIGKILL);
            }
            ::usleep(50000);
        }
    }

    // Adds --port with the fixture's port unless the caller passed "--port" as its own element;
    // for example {"--provider","zai"} runs `setup xcode --port <port> --provider zai`, while the
    // row with --port 0 keeps its 0.
    testing::ProcessResult setup(std::vector<std::string> extra) {
        std::vector<std::string> arguments{"setup", "xcode"};
        if (std::find(extra.begin(), extra.end(), "--port") == extra.end()) {
            arguments.insert(arguments.end(), {"--port", std::to_string(port)});
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return testing::runCorvane(arguments, options);
    }

    // Ollama pointed at the fake upstream, so the daemon's upstream traffic stays on loopback.
    std::vector<std::string> ollama() { return {"--provider", "ollama", "--upstream-url", upstream.baseURL()}; }

    // Checks the JSON envelope's empty stderr and command name, then returns its "data" object;
    // when stdout is not a JSON object, the failure is recorded and an empty object comes back.
    boost::json::object data(const testing::ProcessResult& result) {
        EXPECT_EQ(result.err, "");
        const auto envelope = json::tryParseObject(result.out);
        EXPECT_TRUE(envelope) << result.out;
        if (!envelope) return {};
        EXPECT_EQ(envelope->at("command"), "setup xcode");
        return envelope->at("data").as_object();
    }

    // The expected text output: only the proxy status and the upstream label vary, and the port
    // and settings path come from the fixture.
    std::string summary(const std::string& proxy, const std::string& upstream) const {
        return "Xcode setup complete.\nProxy: " + proxy + " on 127.0.0.1:" + std::to_string(port) + " (managed)" +
               "\nUpstream: " + upstream + "\nXcode config: installed at " +
               cli::XcodeConfigManager::settingsFileURL().string() +
               "\n/v1/models: reachable (3 models)\nIf Xcode is open, quit and relaunch it to pick up the new "
               "routing.\n";
    }

    testing::TempHome home;
    testing::ProcessOptions options;
    testing::FakeUpstream upstream;
    std::uint16_t port = 0;
};

TEST_F(SetupXcodeTest, StartsTheDaemonOnceAndRoutesXcodeToIt) {
    auto arguments = ollama();
    arguments.push_back("--json");
    // The first run finds nothing on the port, so it must start the daemon itself, which is why
    // proxy_status is "started" and managed is true.
    const auto first = setup(arguments);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const auto started = data(first);
    EXPECT_EQ(started.at("status"), "configured");
    EXPECT_EQ(started.at("proxy_status"), "started");
    EXPECT_EQ(started.at("managed"), true);
    EXPECT_EQ(started.at("port"), port);
    EXPECT_EQ(started.at("provider"), "ollama");
    EXPECT_EQ(started.at("models_count"), 3);
    EXPECT_EQ(started.at("settings_file_present"), true);
    EXPECT_EQ(started.at("defaults_override_present"), true);
    EXPECT_EQ(started.at("default_provider_diverges_from_cli"), false);
    EXPECT_EQ(started.at("settings_path"), cli::XcodeConfigManager::settingsFileURL().string().c_str());
    // With ollama, no model is resolved and no credential is stored, so these keys are left out of
    // the data rather than sent empty.
    for (const char* absent : {"model", "auth_backend", "auth_path"}) EXPECT_FALSE(started.contains(absent)) << absent;
    // The ollama proxy asks for no credential: Xcode gets the placeholder.
    EXPECT_EQ(testing::readAll(cli::XcodeConfigManager::settingsFileURL()),
              cli::XcodeConfigManager::settingsText(port, "harbor-offline-nobearer"));
    // The PID is kept so the second run can be shown not to have restarted the daemon.
    const auto pid = PidFile::read();
    ASSERT_TRUE(pid);

    // A key for ollama is neither stored nor mentioned; the running proxy is left alone.
    arguments = ollama();
    arguments.insert(arguments.end(), {"--key", "local-secret"});
    const auto second = setup(arguments);
    ASSERT_EQ(second.status, 0) << second.err;
    // The text form is used here; "already_running" with "(managed)" shows that the PID file was
    // matched.
    EXPECT_EQ(second.out, summary("already_running", "Ollama [(all)]"));
    EXPECT_TRUE(storedNames().empty());
    EXPECT_EQ(PidFile::read(), pid);

    // Without its PID file the proxy is someone else's; a key for zai is stored first.
    fs::remove(PidFile::pidFilePath());
    // zai needs a key, so this run stores one and reports where; the model falls back to the
    // provider's default, glm-4.7.
    const auto unmanaged = data(setup({"--provider", "zai", "--key", "sk-zai-test", "--json"}));
    EXPECT_EQ(unmanaged.at("proxy_status"), "already_running_unmanaged");
    EXPECT_EQ(unmanaged.at("managed"), false);
    EXPECT_EQ(unmanaged.at("model"), "glm-4.7");
    EXPECT_EQ(unmanaged.at("auth_backend"), "file");
    // auth_path names the secrets file itself, and its folder must be the temporary home's secrets
    // folder.
    const std::string secretsFile = unmanaged.at("auth_path").as_string().c_str();
    EXPECT_EQ(fs::path(secretsFile).parent_path(), home.secretsDir());
    EXPECT_EQ(SecretsProviderFactory::make()->get(zaiVariable()), "sk-zai-test");
    // A whitespace-only --model counts as unset: the upstream line still shows the default
    // glm-4.7.
    const auto text = setup({"--provider", "zai", "--key", "sk-zai-test", "--model", "  "});
    EXPECT_TRUE(text.out.ends_with("routing. Stored auth in file backend at " + secretsFile + ".\n")) << text.out;
    EXPECT_NE(text.out.find("(unmanaged)\nUpstream: z.ai [glm-4.7]\n"), std::string::npos) << text.out;
}

TEST_F(SetupXcodeTest, FailuresNameTheirCodeAndLeaveNothingBehind) {
    struct Row {
        std::vector<std::string> arguments;
        std::string error;
    };
    // The shared tail of the E001 hint, built from the same provider list the CLI prints.
    const std::string valid = "\n  Hint: Valid: " + CorvaneDefaults::providerOptionsDescription() + "\n";
    // Each row must fail before anything is written; the empty row fails because no provider is
    // chosen, and the --port 0 row fails on port validation even though ollama needs no key.
    const Row rows[] = {
        {{},
         "Error [E047]: Choose an upstream provider with --provider.\n  Hint: Available current providers:\n"
         "1. Add new API key\n2. Add new provider\n"},
        {{"--provider", "OpenAI"}, "Error [E001]: Unknown provider: OpenAI" + valid},
        {{"--provider", "ollama", "--key", "  "},
         "Error [E042]: Failed to read API key input: API key is empty or whitespace-only.\n"
         "  Hint: Use --key <value> or provide a single key line with --key-stdin.\n"},
        {{"--provider", "openai", "--key", std::string(APIKeyValidator::maxKeyBytes + 1, 'k')},
         "Error [E042]: Failed to read API key input: API key is too long.\n"
         "  Hint: Use --key <value> or provide a single key line with --key-stdin.\n"},
        {{"--provider", "openai", "--upstream-url", "https://example.invalid/v1", "--key", "sk-test"},
         "Error [E050]: Invalid upstream URL override for provider openai: https://example.invalid/v1\n  Hint: " +
             std::string(overrideReason::notTrusted) + "\n"},
        {{"--provider", "zai"},
         "Error [E004]: No API key found for provider zai.\n"
         "  Hint: Pass --key, use --key-stdin, or run 'corvane auth set --provider zai'.\n"},
        {{"--port", "0", "--provider", "ollama", "--key", "local"},
         "Error [E030]: Invalid port 0 for Xcode config.\n  Hint: Use a port in the range 1024-65535.\n"},
    };
    // Every failure exits with status 1, keeps stdout empty and prints exactly the expected error
    // and hint on stderr.
    for (const auto& row : rows) {
        const auto result = setup(row.arguments);
        EXPECT_EQ(result.status, 1) << row.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, row.error);
    }
    // Checked once after all rows: no key, no Xcode settings file, no proxy log and no start
    // process on the port.
    EXPECT_TRUE(storedNames().empty());
    EXPECT_FALSE(fs::exists(cli::XcodeConfigManager::settingsFileURL()));
    // No daemon was launched: a launch opens the proxy log first.
    EXPECT_FALSE(fs::exists(home.root() / "proxy.log"));
    EXPECT_TRUE(cli::CLIProxyRuntime::discoverStartProcesses(port).empty());

    // A credential store that cannot be written: E043, and no proxy is looked for.
    testing::writeRaw(home.root() / "not-a-folder", "");
    // A regular file given as the secrets folder makes the store fail; the variable is erased
    // right after the run, so the later JSON run uses the normal store.
    options.environment["CORVANE_SECRETS_DIR"] = (home.root() / "not-a-folder").string();
    const auto unwritable = setup({"--provider", "openai", "--key", "sk-test"});
    options.environment.erase("CORVANE_SECRETS_DIR");
    EXPECT_EQ(unwritable.status, 1);
    // rfind(prefix, 0) == 0 is a starts-with test, since the middle of the message comes from the
    // failed store operation.
    EXPECT_EQ(unwritable.err.rfind("Error [E043]: Failed to store API key for provider openai: ", 0), 0u)
        << unwritable.err;
    EXPECT_TRUE(unwritable.err.ends_with("\n  Hint: Verify secrets store permissions and retry.\n"));

    // In JSON mode even an error goes to stdout as an envelope with ok false, and stderr stays
    // empty.
    const auto json = setup({"--provider", "OpenAI", "--json"});
    EXPECT_EQ(json.err, "");
    const auto envelope = json::tryParseObject(json.out).value();
    EXPECT_EQ(envelope.at("ok"), false);
    EXPECT_EQ(envelope.at("command"), "setup xcode");
    EXPECT_EQ(envelope.at("error").at("code"), "E001");
    EXPECT_EQ(envelope.at("error").at("recoverable"), true);
}

// The work in-process: the launch is the test's, the "proxy" a models server on the port.
class SetupXcodeWorkTest : public ::testing::Test {
protected:
    // Until a launch swaps the reply, the port answers 503, so setup sees no proxy there and calls
    // the test's launch.
    SetupXcodeWorkTest() {
        clearProviderVariables(home);
        server.setReply(testing::ModelsReply::json("{}", 503));
    }

    // Only stdout is returned; a CLIFailure thrown by runSetupXcode passes through to the caller,
    // which the launch-failure test catches.
    std::string run(const cli::SetupXcodeOptions& options, const cli::DaemonLauncher& launch, std::string input = "") {
        std::ostringstream out;
        std::ostringstream err;
        std::istringstream in(input);
        cli::CommandContext context(out, err, in);
        cli::runSetupXcode(options, launch, context);
        return out.str();
    }

    testing::TempHome home;
    testing::FakeModelsServer server;
};

TEST_F(SetupXcodeWorkTest, LaunchGetsExactlyTheResolvedSettings) {
    // The one configured provider is chosen without asking.
    home.setEnv(zaiVariable(), "sk-from-environment");
    std::optional<DaemonLaunchRequest> seen;
    cli::SetupXcodeOptions options;
    options.port = server.port();
    // Whitespace-only, so the model resolves to zai's default; the request below carries glm-4.7.
    options.model = " \n";
    options.key = "  sk-inline  ";
    options.keyStdin = true;  // --key wins; standard input is not read
    // Records the request and makes the port answer with a one-model listing, so the check after
    // launch finds the "proxy" reachable.
    const auto launch = [&](const DaemonLaunchRequest& request) {
        seen = request;
        server.setReply(testing::ModelsReply::listing({"glm-4.7"}));
        return DaemonLaunchResult{4242, false, std::nullopt};
    };
    const auto text = run(options, launch, "sk-from-stdin\n");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->port, server.port());
    EXPECT_EQ(seen->provider, "zai");
    // No --upstream-url was given, so none is passed on and the daemon uses the provider's own
    // URL.
    EXPECT_EQ(seen->upstreamUrl, std::nullopt);
    // Surrounding spaces are trimmed from the inline key before it reaches the launch.
    EXPECT_EQ(seen->key, "sk-inline");
    EXPECT_EQ(seen->model, "glm-4.7");
    EXPECT_EQ(seen->promptCaching, cli::CLIPromptCachingMode::automatic);
    EXPECT_EQ(seen->contextCompaction, cli::CLIContextCompactionMode::automatic);
    EXPECT_FALSE(seen->json);
    EXPECT_NE(text.find("Proxy: started_unmanaged on 127.0.0.1:" + std::to_string(server.port()) + " (unmanaged)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/v1/models: reachable (1 model)\n"), std::string::npos) << text;

    // A proxy that does not say gets the generated local credential; one that asks for none, the placeholder.
    EXPECT_NE(testing::readAll(cli::XcodeConfigManager::settingsFileURL()).find("cvnlocal_"), std::string::npos);
    // A listing that declares no authentication; since the port now answers, the second run finds
    // a proxy running and does not launch.
    server.setReply(testing::ModelsReply::json(R"({"data":[],"corvane_authentication":"none"})"));
    options.json = true;
    const auto again = json::tryParseObject(run(options, launch)).value();
    EXPECT_EQ(again.at("data").at("proxy_status"), "already_running_unmanaged");
    EXPECT_EQ(again.at("data").at("models_count"), 0);
    EXPECT_EQ(testing::readAll(cli::XcodeConfigManager::settingsFileURL()),
              cli::XcodeConfigManager::settingsText(server.port(), "harbor-offline-nobearer"));
}

TEST_F(SetupXcodeWorkTest, FailedLaunchKeepsTheStoredKey) {
    cli::SetupXcodeOptions options;
    options.port = server.port();
    options.provider = "openai";
    options.keyStdin = true;
    try {
        run(options,
            [](const DaemonLaunchRequest&) -> DaemonLaunchResult {
                // A launch error with 12 surfaces as E012, whose message embeds the launch error's
                // description.
                throw cli::CLIProxyRuntime::LaunchError(cli::CLIProxyRuntime::notReadyDescription, 12);
            },
            "sk-openai-test\n");
        ADD_FAILURE() << "setup succeeded";
    } catch (const cli::CLIFailure& failure) {
        EXPECT_EQ(failure.code, "E012");
        EXPECT_EQ(failure.message, "Failed to start Corvane daemon: Daemon process failed to become ready.");
        EXPECT_TRUE(failure.suggestion && failure.suggestion->ends_with(" for details."));
    }
    // The key was stored before the launch failed and stays stored.
    const auto name = std::string(*UpstreamProvider(UpstreamProvider::openAI).secretKey());
    EXPECT_EQ(SecretsProviderFactory::make()->get(name), "sk-openai-test");
    // The Xcode routing is written only after a launch succeeds.
    EXPECT_FALSE(fs::exists(cli::XcodeConfigManager::settingsFileURL()));

    // No answer after setup: the routing stays written, E012 in its second form.
    options.keyStdin = false;
    try {
        // No key is passed, but the first run stored one, so there is no E004; the server still
        // answers 503, so the check after setup fails.
        run(options, [](const DaemonLaunchRequest&) { return DaemonLaunchResult{1, true, std::nullopt}; });
        ADD_FAILURE() << "setup succeeded";
    } catch (const cli::CLIFailure& failure) {
        EXPECT_EQ(failure.code, "E012");
        EXPECT_EQ(failure.message,
                  "Corvane did not respond on 127.0.0.1:" + std::to_string(server.port()) + " after setup.");
    }
    // Unlike a failed launch, a proxy that does not answer leaves the routing already written.
    EXPECT_TRUE(fs::exists(cli::XcodeConfigManager::settingsFileURL()));
}

}  // namespace
}  // namespace corvane
