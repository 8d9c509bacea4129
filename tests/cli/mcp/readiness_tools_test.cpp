// The readiness, key and Xcode routing tools, called in-process against a temporary home.
#include "cli/mcp/readiness_tools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/support/agent_readiness_services.hpp"
#include "core/format/json.hpp"
#include "core/records/session_stats.hpp"
#include "core/secrets/api_key_validator.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary home, fake upstream, session defaults, proxy state and
// lifecycle gate. call() hands all of them to every tool, so a proxy started or a file written in
// one test is never seen by another.
class ReadinessToolsTest : public ::testing::Test {
protected:
    // Runs one tool handler and returns its settled result. An empty arguments string passes a
    // null arguments pointer, not an empty object. Any other text must parse to a JSON object, or
    // as_object throws.
    ToolResult call(ToolHandler handler, std::string_view tool, const std::string& arguments = "") {
        boost::json::object object;
        // The context points at this local object, which lives only until call() returns, so the
        // outcome is settled here and not by the caller.
        if (!arguments.empty()) object = json::parse(arguments).as_object();
        return handler(ToolCallContext{tool, arguments.empty() ? nullptr : &object, defaults, state, gate}).settle();
    }
    // The first text of a result is the JSON envelope that the helpers below read error, data and
    // next_actions from; the second text is the line meant for people.
    static boost::json::object envelope(const ToolResult& result) {
        return json::parse(result.texts.at(0)).as_object();
    }
    // code() also checks isError, so each test that reads a code also checks that the call failed.
    // A successful result makes the lookup of "error" throw.
    static std::string code(const ToolResult& result) {
        EXPECT_TRUE(result.isError);
        return std::string(envelope(result).at("error").at("code").as_string());
    }
    static std::string message(const ToolResult& result) {
        return std::string(envelope(result).at("error").at("message").as_string());
    }
    static boost::json::array actions(const ToolResult& result) {
        return envelope(result).at("next_actions").as_array();
    }
    // Port 0 lets the system choose the port, and start() returns the one that was bound. Tests
    // compare against this value because it differs from run to run; the upstream is the fake one,
    // so no real provider is contacted.
    std::uint16_t startInProcessProxy() {
        ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::ollama};
        settings.upstreamAPIBaseURL = upstream.baseURL();
        return state.start(ProxyConfiguration(std::move(settings)));
    }
    // Writes the Xcode settings file directly, with a fixed token, so routing checks can be given
    // base URLs the install tool would not write, such as one with a trailing slash or port 1.
    void writeSettings(const std::string& baseURL) {
        testing::writeRaw(XcodeConfigManager::settingsFileURL(),
                          R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":")" + baseURL + R"("}})");
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
    SessionDefaults defaults;
    // startInProcessProxy() and state.stop() act on this one state, and every tool call sees the
    // same state through the context.
    ProxyState state{"mcp-session", std::make_shared<SessionStats>(std::nullopt, "mcp", "mcp-session")};
    LifecycleGate gate;
};

// Each row is valid up to the check it is meant to fail, so the expected code shows the order of
// the checks: consent, then provider, then whether a key is needed, then the key's type,
// emptiness, length and content.
TEST_F(ReadinessToolsTest, AuthSetRefusesInOrderAndNamesTheFirstFailure) {
    // A null message checks only the code. The second row shows that the string "true" is refused
    // like missing consent, and a missing key falls under the empty-key code E040.
    const struct {
        const char* arguments;
        const char* code;
        const char* message;
    } cases[] = {
        {"", "E045_SECRET_WRITE_NOT_ALLOWED", "auth_set writes to the user's secrets store and requires allow_secret_write: true."},
        {R"({"allow_secret_write":"true","provider":"openai","key":"sk-abc"})", "E045_SECRET_WRITE_NOT_ALLOWED", nullptr},
        {R"({"allow_secret_write":true,"provider":"OpenRouter","key":"sk-abc"})", "E001", "Unknown or missing provider."},
        {R"({"allow_secret_write":true,"provider":42})", "E001", "Unknown or missing provider."},
        {R"({"allow_secret_write":true,"provider":"ollama","key":"k"})", "E041", "Provider ollama does not require an API key."},
        {R"({"allow_secret_write":true,"provider":"openai","key":7})", "E035", "Invalid key argument. Expected string."},
        {R"({"allow_secret_write":true,"provider":"openai","key":" \n\t "})", "E040", "API key is empty or whitespace-only."},
        {R"({"allow_secret_write":true,"provider":"openai"})", "E040", nullptr},
        {R"({"allow_secret_write":true,"provider":"zai","key":"1234567890123456789"})", "E046",
         "Z.ai API keys must be at least 20 characters long."},
        {R"({"allow_secret_write":true,"provider":"openai","key":"sk-a\u0001bc"})", "E046", "API key contains control characters."},
    };
    // Every row is sent in a call of its own. Streaming the arguments into each expectation names
    // the row that failed.
    for (const auto& each : cases) {
        const auto result = call(authSetTool, "auth_set", each.arguments);
        EXPECT_EQ(code(result), each.code) << each.arguments;
        if (each.message) EXPECT_EQ(message(result), each.message) << each.arguments;
    }
    // The table holds no suggestions, so two rows are sent again to check them. For Z.ai, 19
    // digits is one character short of the 20 that the message asks for.
    const auto control = envelope(call(authSetTool, "auth_set",
                                       R"({"allow_secret_write":true,"provider":"openai","key":"sk-a\u0001bc"})"));
    EXPECT_EQ(control.at("error").at("suggestion"), "Re-enter the API key on one line without control characters.");
    const auto zai = envelope(call(authSetTool, "auth_set",
                                   R"({"allow_secret_write":true,"provider":"zai","key":"1234567890123456789"})"));
    EXPECT_EQ(zai.at("error").at("suggestion"), "Re-enter the full Z.ai API key.");
    // None of the refused calls may create the secrets file.
    EXPECT_FALSE(fs::exists(home.secretsDir() / "secrets.json"));
}

// The tool keeps the key rule of `auth set`: an agent's megabyte keys are refused one by one and
// leave every stored key readable; the longest key the rule allows is stored.
TEST_F(ReadinessToolsTest, AuthSetRefusesAKeyPastTheKeyRuleAndStoresNothing) {
    // Builds the JSON by plain concatenation, so keys must not need escaping. The 'k' keys do not,
    // and the escaped newline in a later call is written as JSON already.
    const auto withKey = [](const std::string& provider, const std::string& key) {
        return R"({"allow_secret_write":true,"provider":")" + provider + R"(","key":")" + key + R"("})";
    };
    // 1 << 20 is 1,048,576 bytes, far past the limit. longest + "k" is exactly one byte over
    // maxKeyBytes. Both must get the same E046 text, so the limit is checked on the length and not
    // on some coarser bound.
    const std::string megabyte(1 << 20, 'k');
    const std::string longest(APIKeyValidator::maxKeyBytes, 'k');
    // Every one of these providers gets both oversized keys, so each of the ten calls is refused
    // and none is stored.
    for (const std::string provider : {"openrouter", "openai", "groq", "xai", "mistral"}) {
        for (const auto& key : {megabyte, longest + "k"}) {
            const auto refused = call(authSetTool, "auth_set", withKey(provider, key));
            EXPECT_EQ(code(refused), "E046") << provider;
            EXPECT_EQ(message(refused), "API key is too long.");
            EXPECT_EQ(envelope(refused).at("error").at("suggestion"), "Re-enter the API key on one line.");
        }
    }
    EXPECT_FALSE(fs::exists(home.secretsDir() / "secrets.json"));

    // Two spaces and an escaped newline surround maxKeyBytes characters. Because the key is
    // trimmed before the length rule, this is accepted, and the stored value equals longest with
    // no padding.
    EXPECT_FALSE(call(authSetTool, "auth_set", withKey("openai", "  " + longest + "\\n")).isError);
    // auth_status reports the file backend for the key that was just stored.
    EXPECT_EQ(call(authStatusTool, "auth_status", R"({"provider":"openai"})").texts.at(1), "openai: stored (file)");
    EXPECT_EQ(FileSecretsProvider(home.secretsDir()).get("OPENAI_API_KEY"), longest);
}

// The key is sent with leading spaces and a JSON newline. It must be stored trimmed and must
// appear in none of the result's texts.
TEST_F(ReadinessToolsTest, AuthSetStoresTheTrimmedKeyAndShowsItNowhere) {
    const std::string key = "sk-very-secret-value";
    const auto result = call(authSetTool, "auth_set",
                             R"({"allow_secret_write":true,"provider":"openai","key":"  )" + key + R"(\n"})");
    ASSERT_FALSE(result.isError) << result.texts.at(0);
    EXPECT_EQ(result.texts.at(1), "Stored API key for openai in file backend.");
    const auto data = envelope(result).at("data").as_object();
    EXPECT_EQ(data.at("status"), "stored");
    EXPECT_EQ(data.at("stored"), true);
    EXPECT_EQ(data.at("backend"), "file");
    // Searches every text, the envelope included, for the raw key.
    for (const auto& text : result.texts) EXPECT_EQ(text.find(key), std::string::npos);

    const auto file = home.secretsDir() / "secrets.json";
    const auto stored = testing::readAll(file);
    // Finding the key between quotes shows it was stored exactly, without the padding.
    EXPECT_NE(stored.find("\"" + key + "\""), std::string::npos);
    // Only owner read and write may be set, which is mode 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Twenty characters for Z.ai are enough.
    EXPECT_FALSE(call(authSetTool, "auth_set",
                      R"({"allow_secret_write":true,"provider":"zai","key":"12345678901234567890"})").isError);
    // Asked about one provider, auth_status puts the secrets file's path in its data.
    const auto one = call(authStatusTool, "auth_status", R"({"provider":"openai"})");
    EXPECT_EQ(one.texts.at(1), "openai: stored (file)");
    EXPECT_EQ(envelope(one).at("data").at("path").as_string(), file.string());
}

// With an empty home, no provider has a stored key. The text counts 19 providers, and the array
// must match allCases() in both size and order.
TEST_F(ReadinessToolsTest, AuthStatusListsEveryProviderInOrderWithThePathOnlyAtTheTop) {
    const auto result = call(authStatusTool, "auth_status");
    ASSERT_FALSE(result.isError);
    EXPECT_EQ(result.texts.at(1), "Auth status returned for 19 providers.");
    const auto data = envelope(result).at("data").as_object();
    // The path appears once at the top level and in no provider record.
    EXPECT_TRUE(data.contains("path"));
    const auto& providers = data.at("providers").as_array();
    ASSERT_EQ(providers.size(), UpstreamProvider::allCases().size());
    for (std::size_t i = 0; i < providers.size(); ++i) {
        const auto& record = providers[i].as_object();
        const auto provider = UpstreamProvider::allCases()[i];
        EXPECT_EQ(record.at("provider").as_string(), provider.rawValue());
        EXPECT_FALSE(record.contains("path"));
        // A provider with no secret key name is not_required with backend none. A local provider
        // that has a key name is optional. Every other provider is not_set.
        if (!provider.secretKey()) {
            EXPECT_EQ(record.at("status"), "not_required");
            EXPECT_EQ(record.at("backend"), "none");
        } else {
            EXPECT_EQ(record.at("status"), provider.isLocal() ? "optional" : "not_set");
        }
    }
    // A provider that is not a string gets its own message, which differs from the unknown-name
    // message of auth_set.
    const auto bad = call(authStatusTool, "auth_status", R"({"provider":42})");
    EXPECT_EQ(code(bad), "E001");
    EXPECT_EQ(message(bad), "Invalid provider argument. Expected provider string.");
}

// Consent takes two parts. Without the environment variable, even a true argument gets E052. With
// it set (" YES ", surrounding spaces and all), a missing, false, string or null argument gets
// E053. Port 1 is never reported, so both consents are checked before the port.
TEST_F(ReadinessToolsTest, XcodeToolsNeedBothConsentsBeforeThePortIsExamined) {
    const std::string allowed = R"({"allow_xcode_config_write":true,"port":1})";
    EXPECT_EQ(code(call(xcodeConfigInstallTool, "xcode_config_install", allowed)), "E052_XCODE_CONFIG_WRITE_NOT_ALLOWED");
    EXPECT_EQ(code(call(xcodeConfigRemoveTool, "xcode_config_remove", allowed)), "E052_XCODE_CONFIG_WRITE_NOT_ALLOWED");
    home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", " YES ");
    for (const char* refused : {"", R"({"allow_xcode_config_write":false,"port":1})",
                                R"({"allow_xcode_config_write":"true","port":1})", R"({"allow_xcode_config_write":null})"}) {
        EXPECT_EQ(code(call(xcodeConfigInstallTool, "xcode_config_install", refused)),
                  "E053_XCODE_CONFIG_WRITE_NOT_ALLOWED") << refused;
        EXPECT_EQ(code(call(xcodeConfigRemoveTool, "xcode_config_remove", refused)),
                  "E053_XCODE_CONFIG_WRITE_NOT_ALLOWED") << refused;
    }
    // 0 and 1023 are integers out of range, and their messages name them. 70000 and the string
    // "4000" get the generic argument message. All four are E030.
    const struct {
        const char* port;
        const char* message;
    } ports[] = {{"0", "Invalid port 0. Use 1024-65535."},
                 {"1023", "Invalid port 1023. Use 1024-65535."},
                 {"70000", "Invalid port argument. Expected integer 1024-65535."},
                 {"\"4000\"", "Invalid port argument. Expected integer 1024-65535."}};
    for (const auto& each : ports) {
        const auto result = call(xcodeConfigInstallTool, "xcode_config_install",
                                 std::string(R"({"allow_xcode_config_write":true,"port":)") + each.port + "}");
        EXPECT_EQ(code(result), "E030");
        EXPECT_EQ(message(result), each.message);
    }
    // None of these refusals writes the settings file.
    EXPECT_FALSE(fs::exists(XcodeConfigManager::settingsFileURL()));
}

TEST_F(ReadinessToolsTest, InstallWritesTheRouteAndWarnsAboutTheInProcessProxy) {
    // "1" counts as consent here; "true" and "allow" are accepted in the tests below.
    home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", "1");
    const auto result =
        call(xcodeConfigInstallTool, "xcode_config_install", R"({"allow_xcode_config_write":true,"port":4100})");
    ASSERT_FALSE(result.isError) << result.texts.at(0);
    const auto settings = XcodeConfigManager::settingsFileURL();
    // The settings file is written with owner read and write only.
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto data = envelope(result).at("data").as_object();
    EXPECT_EQ(data.at("base_url"), "http://127.0.0.1:4100");
    EXPECT_EQ(data.at("port"), 4100);
    EXPECT_EQ(data.at("defaults_override_present"), true);
    EXPECT_EQ(result.texts.at(1),
              "Xcode config installed. Routing: 127.0.0.1:4100.\nWARNING: No Corvane proxy is currently running. Start "
              "one with proxy_start before Xcode tries to connect.\nIf Xcode is open, the user MUST quit and relaunch "
              "Xcode for changes to take effect.");
    // With no proxy running, exactly one next action is offered: start_proxy on the port the
    // config now routes to.
    const auto started = actions(result);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].at("id"), "start_proxy");
    EXPECT_EQ(started[0].at("arguments"), json::parse(R"({"port":4100})"));

    // other is 4100 unless the proxy happened to bind 4100, so the config and proxy ports always
    // differ; for example, bound 38211 gives other 4100.
    const auto bound = startInProcessProxy();
    const std::uint16_t other = bound == 4100 ? 4101 : 4100;
    const auto mismatch = call(xcodeConfigInstallTool, "xcode_config_install",
                               R"({"allow_xcode_config_write":true,"port":)" + std::to_string(other) + "}");
    EXPECT_NE(mismatch.texts.at(1).find("WARNING: Proxy is running on port " + std::to_string(bound) +
                                        " but config points at port " + std::to_string(other) +
                                        ". Consider using port " + std::to_string(bound) + " instead."),
              std::string::npos);
    // A proxy is running, so no start_proxy action is offered even though the ports differ; only
    // the warning text points at the bound port.
    EXPECT_TRUE(actions(mismatch).empty());
}

TEST_F(ReadinessToolsTest, AServerOnPortZeroWritesTheBoundPortOrRefuses) {
    home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", "true");
    // With no port argument, the server's default port 0 is used. Without a running proxy this is
    // refused as port 0. Once a proxy runs, its bound port is written instead, and no warning
    // appears because the ports match.
    defaults.port = 0;
    const auto refused = call(xcodeConfigInstallTool, "xcode_config_install", R"({"allow_xcode_config_write":true})");
    EXPECT_EQ(code(refused), "E030");
    EXPECT_EQ(message(refused), "Invalid port 0. Use 1024-65535.");
    EXPECT_FALSE(fs::exists(XcodeConfigManager::settingsFileURL()));

    const auto bound = startInProcessProxy();
    const auto result = call(xcodeConfigInstallTool, "xcode_config_install", R"({"allow_xcode_config_write":true})");
    ASSERT_FALSE(result.isError) << result.texts.at(0);
    EXPECT_EQ(envelope(result).at("data").at("base_url").as_string(), "http://127.0.0.1:" + std::to_string(bound));
    EXPECT_EQ(result.texts.at(1).find("WARNING"), std::string::npos);
}

TEST_F(ReadinessToolsTest, RemoveReportsWhatItRemovedAndWriteFailuresCarryTheManagersText) {
    home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", "allow");
    const std::string consent = R"({"allow_xcode_config_write":true})";
    ASSERT_FALSE(call(xcodeConfigInstallTool, "xcode_config_install", R"({"allow_xcode_config_write":true,"port":4100})").isError);
    const auto removed = call(xcodeConfigRemoveTool, "xcode_config_remove", consent);
    EXPECT_EQ(envelope(removed).at("data").at("status"), "removed");
    EXPECT_EQ(envelope(removed).at("data").at("installed"), false);
    // A second removal finds nothing: the status is not-installed and both removed flags are
    // false.
    const auto again = call(xcodeConfigRemoveTool, "xcode_config_remove", consent);
    EXPECT_EQ(envelope(again).at("data").at("status"), "not-installed");
    EXPECT_EQ(envelope(again).at("data").at("settings_removed"), false);
    EXPECT_EQ(envelope(again).at("data").at("defaults_override_removed"), false);
    EXPECT_EQ(again.texts.at(1), "Xcode config was not installed. No action taken.");

    // Replacing the settings directory with a plain file makes the manager's write fail. The tool
    // returns E031 with the manager's own text after a fixed prefix.
    const auto folder = XcodeConfigManager::settingsDirectory();
    fs::remove_all(folder);
    testing::writeRaw(folder, "not a folder");
    const auto failed = call(xcodeConfigInstallTool, "xcode_config_install", R"({"allow_xcode_config_write":true,"port":4100})");
    EXPECT_EQ(code(failed), "E031");
    EXPECT_TRUE(message(failed).starts_with("Failed to write Xcode config: ")) << message(failed);
    EXPECT_EQ(envelope(failed).at("error").at("suggestion"),
              "Check that ~/Library/Developer/Xcode/CodingAssistant/ is writable.");
}

TEST_F(ReadinessToolsTest, PreflightReportsMissingPiecesAsActions) {
    // The port is free, so no proxy answers on it. Ollama needs no key, so there are no blockers,
    // yet preflight is not ready and lists start_proxy, then the Xcode install authorization, in
    // that order.
    const auto port = testing::freeLoopbackPort();
    const auto ollama = call(preflightTool, "preflight", R"({"provider":"ollama","port":)" + std::to_string(port) + "}");
    ASSERT_FALSE(ollama.isError) << ollama.texts.at(0);
    EXPECT_EQ(ollama.texts.at(1), "Corvane needs setup actions.");
    const auto data = envelope(ollama).at("data").as_object();
    EXPECT_EQ(data.at("ready"), false);
    EXPECT_EQ(data.at("auth"), json::parse(R"({"provider":"ollama","required":false,"stored":false})"));
    EXPECT_EQ(data.at("blockers"), boost::json::array());
    EXPECT_EQ(data.at("proxy").at("effective_status"), "stopped");
    auto steps = actions(ollama);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].at("id"), "start_proxy");
    EXPECT_EQ(steps[0].at("arguments"), json::parse(R"({"port":)" + std::to_string(port) + R"(,"provider":"ollama"})"));
    EXPECT_EQ(steps[1].at("id"), "authorize_xcode_config_install");

    // A key set only in the environment still leaves one E004 blocker for openrouter, and the
    // first action offered is auth_set_openrouter.
    home.setEnv("OPENROUTER_API_KEY", "sk-or-environment-only");
    const auto openrouter = call(preflightTool, "preflight", R"({"provider":"openrouter","port":)" + std::to_string(port) + "}");
    const auto blockers = envelope(openrouter).at("data").at("blockers").as_array();
    ASSERT_EQ(blockers.size(), 1u);
    EXPECT_EQ(blockers[0].at("code"), "E004");
    EXPECT_EQ(actions(openrouter).at(0).at("id"), "auth_set_openrouter");

    // The model defaults to the provider's agent model, and is left out where there is none.
    EXPECT_EQ(envelope(call(preflightTool, "preflight", R"({"provider":"zai"})")).at("data").at("model"), "glm-4.7");
    // openai has no agent model here, so the model key is left out of the data.
    EXPECT_FALSE(envelope(call(preflightTool, "preflight", R"({"provider":"openai"})")).at("data").as_object().contains("model"));
}

TEST_F(ReadinessToolsTest, PreflightTakesTheOnlyStoredProviderAndAsksWhenSeveralAreStored) {
    // Unsetting the consent variable keeps any value from the outer environment out of this test.
    home.setEnv("CORVANE_MCP_ALLOW_XCODE_CONFIG", std::nullopt);
    for (const char* provider : {"openai", "openrouter"}) {
        ASSERT_FALSE(call(authSetTool, "auth_set",
                          std::string(R"({"allow_secret_write":true,"key":"sk-abcdefghijklmnopqrstuv","provider":")") +
                              provider + "\"}").isError);
        // Runs after openai is stored and before openrouter is, so exactly one provider is stored
        // and preflight picks it without being told.
        if (std::string(provider) == "openai") {
            const auto only = envelope(call(preflightTool, "preflight", R"({"port":1024})")).at("data").as_object();
            EXPECT_EQ(only.at("provider"), "openai");
            EXPECT_EQ(only.at("auth"), json::parse(R"({"provider":"openai","required":true,"stored":true})"));
            EXPECT_EQ(only.at("blockers"), boost::json::array());
        }
    }
    // The port is a string that the port check would refuse. E047 comes back instead, so the
    // provider choice is made before the port is read.
    const auto result = call(preflightTool, "preflight", R"({"port":"not even read"})");
    EXPECT_EQ(code(result), "E047");
    EXPECT_EQ(message(result), "Choose an upstream provider.");
    const std::string suggestion(envelope(result).at("error").at("suggestion").as_string());
    EXPECT_NE(suggestion.find("\n1. "), std::string::npos);
    EXPECT_NE(suggestion.find("\n2. "), std::string::npos);
    // The menu lists the stored providers first, then two fixed entries. With two providers
    // stored, those are numbered 3 and 4.
    EXPECT_TRUE(suggestion.ends_with("\n3. Add new API key\n4. Add new provider")) << suggestion;
    EXPECT_TRUE(actions(result).empty());
}

// Ready takes both parts: the proxy answers on the bound port, and the Xcode settings route to
// that same port.
TEST_F(ReadinessToolsTest, ReadyWhenTheProxyAnswersAndXcodeRoutesToItsPort) {
    const auto bound = startInProcessProxy();
    writeSettings("http://127.0.0.1:" + std::to_string(bound));
    const auto ready = call(preflightTool, "preflight", R"({"provider":"ollama","port":)" + std::to_string(bound) + "}");
    EXPECT_EQ(ready.texts.at(1), "Corvane is ready.");
    EXPECT_EQ(envelope(ready).at("data").at("ready"), true);
    EXPECT_TRUE(actions(ready).empty());

    const auto portArgument = R"({"port":)" + std::to_string(bound) + "}";
    const auto passed = call(verifyRoutingTool, "verify_routing", portArgument);
    EXPECT_EQ(passed.texts.at(1), "Local routing probe passed.");
    auto data = envelope(passed).at("data").as_object();
    EXPECT_EQ(data.at("port_matches_config"), true);
    // verify_routing probes only the local proxy and never the upstream.
    EXPECT_EQ(data.at("upstream_probe_performed"), false);
    EXPECT_TRUE(actions(passed).empty());

    // A trailing slash counts as a mismatch just as port 1 does. Each gives one action: authorize
    // the Xcode config install again.
    for (const auto& other : {"http://127.0.0.1:" + std::to_string(bound) + "/", std::string("http://127.0.0.1:1")}) {
        writeSettings(other);
        const auto mismatch = call(verifyRoutingTool, "verify_routing", portArgument);
        EXPECT_EQ(envelope(mismatch).at("data").at("port_matches_config"), false) << other;
        const auto steps = actions(mismatch);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].at("id"), "authorize_xcode_config_install");
    }

    // With the proxy stopped, the local models probe reports an error and no count, and the action
    // offered is start_proxy with the same port argument.
    state.stop();
    const auto failed = call(verifyRoutingTool, "verify_routing", portArgument);
    EXPECT_EQ(failed.texts.at(1), "Local routing probe failed.");
    data = envelope(failed).at("data").as_object();
    EXPECT_EQ(data.at("local_models_reachable"), false);
    EXPECT_TRUE(data.contains("local_models_error"));
    EXPECT_FALSE(data.contains("models_count"));
    EXPECT_EQ(data.at("upstream_probe_performed"), false);
    EXPECT_EQ(actions(failed).at(0).at("id"), "start_proxy");
    EXPECT_EQ(actions(failed).at(0).at("arguments"), json::parse(portArgument));
}

TEST_F(ReadinessToolsTest, ServicesReportAnUnknownProviderAndAnOverrideWithoutSettings) {
    // Calls the service directly on port 4000, which no proxy uses here. The unknown provider
    // yields one recoverable E001 blocker, an empty model, proxy status unknown, and no actions.
    const auto [unknown, none] = AgentPreflightService::report(4000, "nope", std::nullopt);
    EXPECT_EQ(toJson(unknown), json::parse(R"({"auth":{"provider":"nope","required":false,"stored":false},)"
                                           R"("blockers":[{"code":"E001","message":"Unknown provider: nope",)"
                                           R"("recoverable":true,"suggestion":"Choose a supported provider."}],)"
                                           R"("model":"","provider":"nope",)"
                                           R"("proxy":{"effective_status":"unknown","port":4000,"running":false},)"
                                           R"("ready":false,)"
                                           R"("xcode_config":{"installed":false,"requires_xcode_restart":false}})"));
    EXPECT_TRUE(none.empty());

    // Only the defaults override left: installed, but no base URL to match.
    XcodeConfigManager::install(4000, "credential");
    fs::remove(XcodeConfigManager::settingsFileURL());
    const auto [routing, actions] = RoutingVerificationService::verify(testing::freeLoopbackPort());
    EXPECT_TRUE(routing.xcodeConfigInstalled);
    EXPECT_EQ(routing.configuredBaseURL, std::nullopt);
    EXPECT_FALSE(routing.portMatchesConfig);
    // Routing verification returns two actions, the second of which is the install authorization.
    // Preflight reports that Xcode must be restarted, with no base URL.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[1].id, "authorize_xcode_config_install");
    const auto [preflight, steps] = AgentPreflightService::report(testing::freeLoopbackPort(), "ollama", std::nullopt);
    EXPECT_TRUE(preflight.xcodeConfig.installed);
    EXPECT_TRUE(preflight.xcodeConfig.requiresXcodeRestart);
    EXPECT_EQ(preflight.xcodeConfig.baseURL, std::nullopt);
}

}  // namespace
}  // namespace corvane::cli::mcp
