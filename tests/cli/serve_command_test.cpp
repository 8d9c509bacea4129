// The corvane binary's serve command: the foreground proxy and the MCP server on stdio.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/daemon/pid_file.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "start_proxy_support.hpp"
#include "support/background_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture with a temporary home and an upstream server; serve starts the built binary in the
// background with the subcommand prepended.
class ServeCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Applies the helper's key-variable settings so that host keys cannot pick or authenticate
        // a provider.
        for (const auto& [name, value] : testing::withoutProviderKeys()) home.setEnv(name, value);
    }

    std::unique_ptr<testing::BackgroundProcess> serve(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "serve");
        return std::make_unique<testing::BackgroundProcess>(CORVANE_BINARY, arguments);
    }

    // Sends a GET for /v1/models through the proxy and waits up to 20 seconds; 0 means no response
    // arrived, since no HTTP status is 0.
    int modelsStatus(std::uint16_t port) {
        testing::RawConnection connection(port);
        connection.send(testing::httpRequest("GET", "/v1/models", {{"Host", "127.0.0.1:" + std::to_string(port)}}));
        const auto response = connection.readResponse(20s);
        return response ? response->status : 0;
    }

    // An empty optional means no pid file exists.
    std::optional<std::string> pidFileText() { return testing::fileBytes(PidFile::pidFilePath()); }

    testing::TempHome home;
    testing::FakeUpstream upstream;
};

TEST_F(ServeCommandTest, JsonProxyServesWritesItsPidFileAndEndsCleanlyOnSigterm) {
    // Port 0 lets the OS pick a free port, and the real port is read back from the first output
    // line.
    auto process = serve({"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--port", "0", "--json"});
    const auto line = process->firstLine();
    ASSERT_FALSE(line.empty()) << process->errorText();
    const auto envelope = json::parse(line);
    const auto port = envelope.at("data").at("port").as_int64();
    ASSERT_GT(port, 0);
    // Once the chosen port is known, the envelope must match exactly, with its keys sorted.
    EXPECT_EQ(line, R"({"command":"serve","data":{"port":)" + std::to_string(port) +
                        R"(,"provider":"ollama","status":"running"},"next_actions":[],"ok":true,"schema_version":1})");
    // The pid file holds the process id followed by a newline.
    EXPECT_EQ(pidFileText(), std::to_string(process->pid()) + "\n");
    EXPECT_EQ(modelsStatus(static_cast<std::uint16_t>(port)), 200);

    // After termination the exit status is 0, the pid file is gone, and the port refuses
    // connections.
    EXPECT_EQ(process->terminate(), 0);
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    EXPECT_TRUE(testing::waitUntilRefused(static_cast<std::uint16_t>(port)));
}

TEST_F(ServeCommandTest, TextLineNamesTheProviderAndAStoredKeyChoice) {
    auto plain = serve({"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--port", "0"});
    const auto line = plain->firstLine();
    EXPECT_TRUE(line.starts_with("Corvane serving on port ")) << line << plain->errorText();
    // The text line ends with the provider's display title, not its id.
    EXPECT_TRUE(line.ends_with(" -> Ollama")) << line;
    EXPECT_EQ(plain->terminate(), 0);

    // The only configured key picks the provider; no terminal prompt is shown.
    SecretsProviderFactory::make()->set("OMLX_API_KEY", "omlx-key");
    // The key was stored through the secrets provider rather than the environment, and it still
    // drives selection.
    auto chosen = serve({"--upstream-url", upstream.baseURL(), "--port", "0"});
    const auto chosenLine = chosen->firstLine();
    // The suffix tells the user that the provider was taken from stored keys.
    EXPECT_TRUE(chosenLine.ends_with(" -> oMLX (selected from stored provider keys)")) << chosenLine
                                                                                      << chosen->errorText();
    EXPECT_EQ(chosen->terminate(), 0);
}

// The pid file belongs to a start process; a serve running alongside must neither overwrite nor
// delete it.
TEST_F(ServeCommandTest, BesideARunningStartThePidFileStaysTheOthers) {
    testing::BackgroundProcess start(CORVANE_BINARY, {"start", "--provider", "ollama", "--upstream-url",
                                                      upstream.baseURL(), "--model", "fake-model", "--port", "0"});
    ASSERT_TRUE(start.firstLine().starts_with("Corvane running on port ")) << start.errorText();
    const auto owner = std::to_string(start.pid()) + "\n";
    ASSERT_EQ(pidFileText(), owner);

    auto process = serve({"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--port", "0", "--json"});
    const auto envelope = json::parse(process->firstLine());
    EXPECT_EQ(modelsStatus(static_cast<std::uint16_t>(envelope.at("data").at("port").as_int64())), 200);
    // Serve ran and answered requests without claiming the pid file.
    EXPECT_EQ(pidFileText(), owner);
    EXPECT_EQ(process->terminate(), 0);
    EXPECT_EQ(pidFileText(), owner);
    EXPECT_EQ(start.terminate(), 0);
    // Only the owning start process removes the file, when it ends.
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
}

TEST_F(ServeCommandTest, FailuresGiveTheirCodes) {
    // A port another listener holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 and reading the port back with getsockname yields a port that stays held
    // for the rest of the test.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = std::to_string(ntohs(address.sin_port));

    // The full list of valid provider ids that the unknown-provider hint must print.
    const std::string all = CorvaneDefaults::providerOptionsDescription();
    struct Case {
        std::vector<std::string> arguments;
        std::string err;  // exact, or the beginning when it ends in "..."
    };
    // Provider ids are case-sensitive; a private-network override URL for a provider that needs a
    // key is E050; port 70000 exceeds the 16-bit range and fails as an argument error.
    const Case cases[] = {
        {{"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--port", taken},
         "Error [E003]: Failed to start server: Bind failed: ..."},
        {{"--provider", "Ollama"}, "Error [E001]: Unknown provider: Ollama\n  Hint: Valid: " + all + "\n"},
        {{"--provider", "openai"},
         "Error [E004]: No API key found for provider openai.\n  Hint: Run 'corvane auth set --provider openai', pass "
         "--key, or set OPENAI_API_KEY.\n"},
        {{"--provider", "openai", "--key", "sk-1", "--upstream-url", "http://192.168.1.20/v1"},
         "Error [E050]: Invalid upstream URL override for provider openai: http://192.168.1.20/v1\n  Hint: ..."},
        {{}, "Error [E047]: No configured provider API keys were found.\n  Hint: Available current providers:\n..."},
        {{"--provider", "ollama", "--port", "70000"}, "Error: ..."},
        {{"--provider", "ollama", "--prompt-caching", "never"}, "Error: ..."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"serve"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = testing::runCorvane(arguments);
        SCOPED_TRACE(c.err);
        // Argument errors start with 'Error: ' and exit 64, while coded errors exit 1.
        EXPECT_EQ(result.status, c.err.starts_with("Error: ") ? 64 : 1);
        EXPECT_EQ(result.out, "");
        // A trailing ... marks the expected text as a prefix only.
        if (c.err.ends_with("...")) {
            EXPECT_TRUE(result.err.starts_with(c.err.substr(0, c.err.size() - 3))) << result.err;
        } else {
            EXPECT_EQ(result.err, c.err);
        }
        // No failing run may leave a pid file behind.
        EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    }
    // With --json the bind failure is reported on stdout as an E003 envelope marked recoverable.
    const auto bindHint = testing::runCorvane(
        {"serve", "--provider", "ollama", "--upstream-url", upstream.baseURL(), "--port", taken, "--json"});
    const auto envelope = json::parse(bindHint.out);
    EXPECT_EQ(envelope.at("command"), "serve");
    EXPECT_EQ(envelope.at("error").at("code"), "E003");
    EXPECT_EQ(envelope.at("error").at("recoverable"), true);
    EXPECT_TRUE(envelope.at("error").at("suggestion").is_string());
    ::close(holder);
}

TEST_F(ServeCommandTest, JsonSelectionFailureOffersServeActionsThenAuthSet) {
    // With no stored keys the only next action offered is the auth set command.
    auto none = json::parse(testing::runCorvane({"serve", "--json"}).out);
    EXPECT_EQ(none.at("error").at("message"), "No configured provider API keys were found.");
    EXPECT_EQ(json::write(none.at("next_actions"), json::machineReadable),
              R"([{"command":"corvane auth set --provider <provider>","destructive":false,"id":"auth_set","kind":"cli"}])");

    // These keys are stored through the secrets provider, not the environment.
    SecretsProviderFactory::make()->set("OPENAI_API_KEY", "sk-1");
    SecretsProviderFactory::make()->set("GROQ_API_KEY", "gsk-1");
    const auto result = testing::runCorvane({"serve", "--json"});
    EXPECT_EQ(result.status, 1);
    const auto envelope = json::parse(result.out);
    EXPECT_EQ(envelope.at("error").at("code"), "E047");
    EXPECT_EQ(envelope.at("error").at("message"), "Choose which configured provider Corvane should use.");
    const auto& actions = envelope.at("next_actions").as_array();
    // There is one serve action per keyed provider, in provider table order, followed by auth_set.
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].at("id"), "serve_with_openai");
    EXPECT_EQ(actions[0].at("command"), "corvane serve --provider openai");
    EXPECT_EQ(actions[1].at("id"), "serve_with_groq");
    EXPECT_EQ(actions[2].at("id"), "auth_set");
}

TEST_F(ServeCommandTest, McpServerOnStdio) {
    // Input already at its end: the start line, nothing on standard output, status 0.
    const auto empty = testing::runCorvane({"serve", "--mcp", "--provider", "not-a-provider"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "Corvane MCP server starting on stdio...\n");

    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Proxy_Start","arguments":{"key":"sk-secret"}}})"
        "\n";
    // The notification gets no reply, so four messages yield three answers.
    const auto result = testing::runCorvane({"serve", "--mcp", "--json"}, {.input = input});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Corvane MCP server starting on stdio...\n");
    // The key passed as a tool argument must not appear on stderr.
    EXPECT_EQ(result.err.find("sk-secret"), std::string::npos);
    std::istringstream lines(result.out);
    std::vector<boost::json::value> answers;
    // Each response arrives on stdout as a single line of JSON.
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    ASSERT_EQ(answers.size(), 3u) << result.out;
    EXPECT_EQ(answers[0].at("result").at("protocolVersion"), "2025-06-18");
    EXPECT_EQ(answers[0].at("result").at("serverInfo").at("version"), "1.20.0");
    EXPECT_EQ(answers[1].at("result").at("tools").as_array().size(), 15u);
    // An unknown tool name gets a normal result flagged isError rather than a JSON-RPC error.
    EXPECT_EQ(json::write(answers[2].at("result")),
              R"({"content":[{"type":"text","text":"Unknown tool: Proxy_Start"}],"isError":true})");
}

}  // namespace
}  // namespace corvane::cli
