// Every road that takes an API key inline, on the command line or as a tool argument, holds it
// to the one key rule: a key past the length limit, or one holding a control character, is
// refused with the rule's code and texts before a proxy starts or a request goes upstream.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/daemon/pid_file.hpp"
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/lifecycle_tools.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/readiness_tools.hpp"
#include "cli/mcp/usage_tools.hpp"
#include "core/format/json.hpp"
#include "core/records/session_stats.hpp"
#include "core/secrets/api_key_validator.hpp"
#include "core/secrets/secret_key.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "start_proxy_support.hpp"
#include "support/background_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A coded refusal as code, message and hint. The defaulted == lets a whole refusal be compared in
// one EXPECT_EQ.
struct Refusal {
    std::string code;
    std::string message;
    std::string hint;
    bool operator==(const Refusal&) const = default;
};

// gtest finds this overload by argument-dependent lookup and uses it to print both sides when a
// comparison fails.
void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.code << " / " << refusal.message << " / " << refusal.hint;
}

// "Error [<code>]: <message>\n  Hint: <hint>\n" as a command prints it; else the whole text.
Refusal fromText(const std::string& err) {
    // The offsets are the lengths of the fixed pieces: 7 for "Error [", 3 for "]: ", 9 for the
    // hint marker, and 10 for that marker plus the final newline. For example, "Error [E046]: Too
    // long.\n  Hint: Retry.\n" gives E046, "Too long." and "Retry.".
    const auto close = err.find("]: ");
    const auto hint = err.find("\n  Hint: ");
    // Anything else, such as success text or another format, is returned whole under a marker
    // code, so the comparison fails and shows the text.
    if (!err.starts_with("Error [") || close == std::string::npos || hint == std::string::npos || !err.ends_with("\n"))
        return {"<not a coded failure>", err, ""};
    return {err.substr(7, close - 7), err.substr(close + 3, hint - close - 3),
            err.substr(hint + 9, err.size() - hint - 10)};
}

// One way of handing in a key inline: take runs that way with the key and returns what it was
// refused with.
struct Road {
    std::string name;
    std::function<Refusal(const std::string& key)> take;
    // The commands that start a proxy from an inline key report the rule's sentence under E042.
    bool inlineKeyInput = false;
};

// Rebuilds the key-input form of a refusal. For example, "API key is too long." becomes "Failed to
// read API key input: API key is too long." under E042, and the hint is replaced by the fixed
// key-input hint.
Refusal asInlineKeyInput(const Refusal& refusal) {
    return {"E042", "Failed to read API key input: " + refusal.message,
            "Use --key <value> or provide a single key line with --key-stdin."};
}

class InlineKeyRoadsTest : public ::testing::Test {
protected:
    InlineKeyRoadsTest() {
        // Clears the provider key variables, so no road can pick up a key from the environment
        // instead of the one under test.
        for (const auto& [name, value] : testing::withoutProviderKeys()) home.setEnv(name, value);
        // A road that would serve instead of refusing is ended here.
        options.timeout = 30s;
        // Any proxy an MCP tool started would bind a free port. Its upstream points at the fake,
        // which records any request that gets out.
        defaults.port = 0;
        defaults.upstreamURL = upstream.baseURL();
    }

    // Expects the refusal shape: status 1, nothing on stdout and no PID file. The file is removed
    // anyway, so one failing road does not make later roads fail the same check.
    Refusal command(const std::vector<std::string>& arguments, const std::string& input = "") {
        auto run = options;
        run.input = input;
        const auto result = testing::runCorvane(arguments, run);
        EXPECT_EQ(result.status, 1) << arguments.front();
        EXPECT_EQ(result.out, "") << arguments.front();
        EXPECT_FALSE(fs::exists(PidFile::pidFilePath())) << arguments.front();
        fs::remove(PidFile::pidFilePath());
        return fromText(result.err);
    }

    // Calls an MCP handler in-process, with the key added to its arguments, and waits on settle().
    // Any proxy it started is a failure and is stopped, so the next road finds the state idle. An
    // error envelope maps to code, message and suggestion (empty when absent). Success is returned
    // under "<success>", so it never equals a refusal.
    Refusal tool(mcp::ToolHandler handler, std::string_view name, boost::json::object arguments,
                 const std::string& key) {
        arguments["key"] = key;
        const auto result = handler(mcp::ToolCallContext{name, &arguments, defaults, state, gate}).settle();
        EXPECT_FALSE(state.currentPort()) << name << " started a proxy";
        if (state.currentPort()) state.stop();
        const auto envelope = json::parse(result.texts.at(0)).as_object();
        if (!result.isError) return {"<success>", result.texts.at(0), ""};
        const auto& error = envelope.at("error").as_object();
        return {std::string(error.at("code").as_string()), std::string(error.at("message").as_string()),
                error.contains("suggestion") ? std::string(error.at("suggestion").as_string()) : ""};
    }

    std::vector<Road> roads() {
        const std::string url = upstream.baseURL();
        // Builds the shared provider and model arguments afresh for each call.
        const auto proxyArguments = [] { return boost::json::object{{"provider", "openai"}, {"model", "m"}}; };
        return {
            {"serve --key",
             [=, this](const std::string& key) {
                 return command({"serve", "--provider", "openai", "--upstream-url", url, "--port", "0", "--key", key});
             }},
            {"serve --mcp --key", [this](const std::string& key) { return command({"serve", "--mcp", "--key", key}); }},
            {"models --key",
             [=, this](const std::string& key) {
                 return command({"models", "--provider", "openai", "--url", url, "--key", key});
             }},
            {"start --key",
             [=, this](const std::string& key) {
                 // Both start roads are marked inlineKeyInput, so the refusal they must give is
                 // the E042 form of the rule's texts.
                 return command({"start", "--provider", "openai", "--upstream-url", url, "--model", "m", "--port", "0",
                                 "--key", key});
             },
             true},
            {"start --key-stdin",
             [=, this](const std::string& key) {
                 // --key-stdin takes one key line from standard input, so the key is fed with a
                 // newline after it.
                 return command({"start", "--provider", "openai", "--upstream-url", url, "--model", "m", "--port", "0",
                                 "--key-stdin"},
                                key + "\n");
             },
             true},
            {"auth set --key",
             [this](const std::string& key) { return command({"auth", "set", "--provider", "openai", "--key", key}); }},
            {"proxy_start key",
             [=, this](const std::string& key) {
                 return tool(mcp::proxyStartTool, "proxy_start", proxyArguments(), key);
             }},
            {"proxy_restart key",
             [=, this](const std::string& key) {
                 return tool(mcp::proxyRestartTool, "proxy_restart", proxyArguments(), key);
             }},
            {"list_upstream_models key",
             [this](const std::string& key) {
                 // list_upstream_models is called with the ollama provider; only its key refusal
                 // is checked.
                 return tool(mcp::listUpstreamModelsTool, "list_upstream_models", {{"provider", "ollama"}}, key);
             }},
            {"auth_set key",
             [this](const std::string& key) {
                 // auth_set gets allow_secret_write true; the test later checks that no secrets
                 // file was written anyway.
                 return tool(mcp::authSetTool, "auth_set", {{"provider", "openai"}, {"allow_secret_write", true}},
                             key);
             }},
        };
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
    testing::ProcessOptions options;
    mcp::SessionDefaults defaults;
    // One ProxyState is shared by every tool road in a test; tool() stops any proxy it finds, so
    // each road sees the state idle.
    mcp::ProxyState state{"mcp-session", std::make_shared<SessionStats>(std::nullopt, "mcp", "mcp-session")};
    mcp::LifecycleGate gate;
};

TEST_F(InlineKeyRoadsTest, EveryRoadRefusesAKeyTheRuleRefusesAndStartsOrSendsNothing) {
    // Both rule failures carry E046 and differ only in message and hint.
    const Refusal tooLong{"E046", "API key is too long.", "Re-enter the API key on one line."};
    const Refusal control{"E046", "API key contains control characters.",
                          "Re-enter the API key on one line without control characters."};
    // The second case is two spaces, maxKeyBytes copies of 'k', then "k ". Trimming leaves
    // maxKeyBytes + 1 bytes, which is still too long. The last two cases are a carriage return
    // that would split an HTTP header and an ESC terminal sequence.
    const struct {
        const char* name;
        std::string key;
        Refusal refusal;
    } keys[] = {
        {"one byte past the limit", std::string(APIKeyValidator::maxKeyBytes + 1, 'k'), tooLong},
        {"past the limit after trimming", "  " + std::string(APIKeyValidator::maxKeyBytes, 'k') + "k ", tooLong},
        {"a header split", "sk-test\rX-Injected: 1", control},
        {"a terminal escape", "sk-\x1b[2Jtest", control},
    };
    for (const auto& road : roads()) {
        for (const auto& key : keys) {
            SCOPED_TRACE(road.name + " with " + key.name);
            // Every road is tried with every key; the inline-key start roads expect the E042 form.
            EXPECT_EQ(road.take(key.key), road.inlineKeyInput ? asInlineKeyInput(key.refusal) : key.refusal);
        }
    }
    // After every road and key, the fake has seen no request and no secrets file exists, so each
    // refusal came before any upstream call or secret write.
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_FALSE(fs::exists(home.secretsDir() / "secrets.json"));
}

// A pasted line (spaces, a line end) is trimmed on every road that sends a key, as `start` trims
// it, and reaches the upstream as the key alone.
TEST_F(InlineKeyRoadsTest, APastedKeyLineIsSentTrimmed) {
    // Leading spaces, a trailing space and CRLF surround the key; every road must send exactly
    // "sk-pasted".
    const std::string pasted = "  sk-pasted \r\n";
    // Model listings get an empty list, so models --key succeeds; every other request gets the
    // default reply.
    upstream.setFallback([](const testing::RecordedRequest& request) {
        if (request.target.ends_with("/models")) return testing::FakeReply::json(200, R"({"object":"list","data":[]})");
        return testing::FakeUpstream::defaultReply(request);
    });
    // A chat through the keyed proxy on `port`, with the local credential it made.
    const auto chatThrough = [](std::uint16_t port) {
        // The keyed proxy requires the local credential stored under masterKey. "none" stands in
        // when it is absent, so the chat is refused instead of this lambda throwing.
        const auto credential = SecretsProviderFactory::make()->get(SecretKey::masterKey).value_or("none");
        testing::RawConnection connection(port);
        connection.send(testing::httpRequest("POST", "/v1/chat/completions",
                                             {{"Host", "127.0.0.1:" + std::to_string(port)},
                                              {"Authorization", "Bearer " + credential},
                                              {"Content-Type", "application/json"}},
                                             R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"));
        // Waits up to 20 s. A missing response falls back to a default-constructed RawResponse
        // instead of throwing.
        return connection.readResponse(20s).value_or(testing::RawResponse{}).status;
    };
    const struct {
        const char* name;
        std::function<void()> send;
    } roads[] = {
        {"serve --key",
         [&] {
             testing::BackgroundProcess serve(CORVANE_BINARY, {"serve", "--provider", "openai", "--upstream-url",
                                                               upstream.baseURL(), "--port", "0", "--json", "--key",
                                                               pasted});
             // With --json, serve's first stdout line is its start record, which carries the port
             // it bound from --port 0.
             const auto line = serve.firstLine();
             ASSERT_TRUE(line.starts_with(R"({"command":"serve")")) << line << serve.errorText();
             EXPECT_EQ(chatThrough(static_cast<std::uint16_t>(json::parse(line).at("data").at("port").as_int64())),
                       200);
             // terminate must end serve with exit status 0.
             EXPECT_EQ(serve.terminate(), 0);
         }},
        {"models --key",
         [&] {
             const auto result =
                 testing::runCorvane({"models", "--provider", "openai", "--url", upstream.baseURL(), "--key", pasted},
                                     options);
             EXPECT_EQ(result.status, 0) << result.err;
         }},
        {"proxy_start key",
         [&] {
             boost::json::object arguments{{"provider", "openai"}, {"model", "m"}, {"key", pasted}};
             const auto result =
                 mcp::proxyStartTool(mcp::ToolCallContext{"proxy_start", &arguments, defaults, state, gate}).settle();
             ASSERT_FALSE(result.isError) << result.texts.at(0);
             // The chat goes through the port proxy_start bound, and the proxy is stopped
             // afterwards.
             EXPECT_EQ(chatThrough(*state.currentPort()), 200);
             state.stop();
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Requests are cleared first, so the road must make exactly one upstream request, and its
        // Authorization header must be "Bearer sk-pasted".
        upstream.clearRequests();
        road.send();
        const auto requests = upstream.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) EXPECT_EQ(requests.front().header("authorization"), "Bearer sk-pasted");
    }
}

}  // namespace
}  // namespace corvane::cli
