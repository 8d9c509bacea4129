// The corvane binary's start command, end to end against the fake upstream.
#include "cli/commands/start_command.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/records/session_report_store.hpp"
#include "core/secrets/secret_key.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "support/child_process.hpp"
#include "support/fake_models_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_port.hpp"
#include "support/file_text.hpp"

extern char** environ;

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket that holds a port for the test's lifetime and never answers.
class PortHolder {
public:
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, SOMAXCONN);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The connections made to the port since the last call (each probe makes one).
    int takeConnections() {
        int count = 0;
        for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(client);
        return count;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// `corvane start ...` running in the background with its output on pipes.
class RunningStart {
public:
    explicit RunningStart(const std::vector<std::string>& arguments) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> argv{CORVANE_BINARY, "start"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (auto& word : argv) raw.push_back(word.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, CORVANE_BINARY, &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~RunningStart() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    pid_t pid() const { return pid_; }

    // The first line on standard output (empty when none came in time).
    std::string firstLine(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (outText_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!readSome(out_, outText_, 100)) break;
        }
        auto end = outText_.find('\n');
        return end == std::string::npos ? std::string() : outText_.substr(0, end);
    }

    // The exit status, or -1 when it does not end in time.
    int waitExit(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::string errText() {
        while (readSome(err_, errText_, 100)) {
        }
        return errText_;
    }

private:
    static bool readSome(int fd, std::string& into, int timeoutMs) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return true;  // nothing yet, keep waiting
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string outText_;
    std::string errText_;
};

// No provider key of the machine running the tests may leak into them.
std::map<std::string, std::optional<std::string>> withoutProviderKeys() {
    std::map<std::string, std::optional<std::string>> environment;
    for (auto provider : UpstreamProvider::allCases()) {
        if (auto name = provider.secretKey()) environment[std::string(*name)] = std::nullopt;
    }
    return environment;
}

class StartCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, value] : withoutProviderKeys()) home.setEnv(name, value);
    }

    testing::RawResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
        testing::RawConnection connection(port);
        headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        connection.send(testing::httpRequest(method, target, headers, body));
        auto response = connection.readResponse(20s);
        return response.value_or(testing::RawResponse{});
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
};

const std::string chatBody = R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}]})";

class SignalTest : public StartCommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, ServesChatCompletionsThenEndsOnSignalWithPidFileRemoved) {
    const auto port = testing::freeLoopbackPort();
    RunningStart start({"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--model", "fake-model",
                        "--port", std::to_string(port)});
    const auto line = start.firstLine();
    ASSERT_EQ(line, "Corvane running on port " + std::to_string(port) + " -> Ollama [fake-model] (PID " +
                        std::to_string(start.pid()) + ")")
        << start.errText();
    EXPECT_EQ(testing::fileBytes(PidFile::pidFilePath()), std::to_string(start.pid()) + "\n");

    auto answer = request(port, "POST", "/v1/chat/completions", chatBody);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("chat.completion"), std::string::npos) << answer.body;
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    EXPECT_EQ(upstream.requests().front().header("authorization"), std::nullopt);

    auto models = request(port, "GET", "/v1/models");
    EXPECT_EQ(models.status, 200);
    EXPECT_NE(models.body.find(R"("corvane_authentication":"none")"), std::string::npos) << models.body;

    // A second start while this one runs.
    auto second = testing::runCorvane({"start", "--provider", "ollama", "--model", "x", "--port", "0"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error [E002]: Corvane is already running (PID " + std::to_string(start.pid()) +
                              ").\n  Hint: Run 'corvane stop' first, or 'corvane status' to check.\n");

    ASSERT_EQ(::kill(start.pid(), GetParam()), 0);
    EXPECT_EQ(start.waitExit(), 0);
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// Under a limit on its user's threads (one such user per case, as the cases run side by side)
// the proxy cannot make every thread it needs, whichever one that is: a clear E003 and status 1,
// never an abort or a hang.
class ThreadLimitTest : public StartCommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadLimitTest, AStartWithoutTheThreadsItNeedsFailsWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs a user of its own";
    if (!testing::commandExists("setpriv") || !testing::commandExists("prlimit")) GTEST_SKIP() << "no util-linux";
    const uid_t user = 65510 + static_cast<uid_t>(GetParam());
    ASSERT_EQ(::lchown(home.root().c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
    }
    const auto id = std::to_string(user);
    // A sanitized build's leak check at the exit needs a thread of its own, which the limit denies.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizerOptions = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
    const auto result = testing::runProcess(
        "setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "prlimit",
                    "--nproc=" + std::to_string(GetParam()), CORVANE_BINARY, "start", "--provider", "ollama",
                    "--upstream-url", upstream.baseURL(), "--model", "fake-model", "--port", "0"},
        {.environment = {{"ASAN_OPTIONS", sanitizerOptions}}, .timeout = 30s});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err,
              "Error [E003]: Failed to start server: Could not start a proxy thread: Resource temporarily "
              "unavailable\n  Hint: Linux refused the proxy a thread: this user has reached its limit of processes "
              "(ulimit -u). End other processes of this user or raise the limit, then retry.\n");
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadLimitTest, ::testing::Values(1, 2, 3, 4, 5));

// On the first signal the proxy gives up its port and PID file at once while the answer in flight
// goes on; a second signal ends it at once, the answer it cut journalled as cut.
TEST_F(StartCommandTest, AStoppingProxyReleasesItsPortAtOnceAndASecondSignalEndsIt) {
    upstream.enqueue(testing::FakeReply::eventStream(
        testing::chatStreamLines("fake-model", {"one", " two", " three", " four", " five"}), 1s));
    const auto port = testing::freeLoopbackPort();
    RunningStart start({"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--model", "fake-model",
                        "--port", std::to_string(port)});
    ASSERT_FALSE(start.firstLine().empty()) << start.errText();
    testing::StreamingChat client(port, "fake-model");
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    ASSERT_EQ(::kill(start.pid(), SIGTERM), 0);
    bool released = false;
    for (int round = 0; round < 100 && !released; ++round) {
        std::this_thread::sleep_for(20ms);
        released = !fs::exists(PidFile::pidFilePath()) && !LocalProxyProbe::probe(port, 1).reachable;
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(start.waitExit(300ms), -1);
    ASSERT_EQ(::kill(start.pid(), SIGINT), 0);
    EXPECT_EQ(start.waitExit(2s), 0);
    const auto answer = client.answer();
    // Cut short by the second signal: the stream never reached its end, and its record says so.
    EXPECT_TRUE(!answer || answer->body.find("[DONE]") == std::string::npos);
    const auto events = SessionReportStore::readEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].record.streamOutcome, "interrupted");
    EXPECT_TRUE(events[0].record.wasStreaming);
}

TEST_F(StartCommandTest, JsonEnvelopeReportsTheBoundPort) {
    RunningStart start({"--provider", "ollama", "--upstream-url", upstream.baseURL(), "--model", "fake-model,other",
                        "--port", "0", "--json"});
    const auto line = start.firstLine();
    ASSERT_FALSE(line.empty()) << start.errText();
    const auto envelope = json::parse(line).as_object();
    EXPECT_EQ(envelope.at("ok"), true);
    EXPECT_EQ(envelope.at("command"), "start");
    const auto& data = envelope.at("data").as_object();
    EXPECT_EQ(data.at("status"), "running");
    EXPECT_EQ(data.at("pid").as_int64(), start.pid());
    EXPECT_EQ(data.at("provider"), "ollama");
    EXPECT_EQ(data.at("model"), "fake-model,other");
    EXPECT_EQ(data.at("daemon"), false);
    EXPECT_EQ(data.at("managed"), true);
    const auto port = static_cast<std::uint16_t>(data.at("port").as_int64());
    EXPECT_NE(port, 0);
    EXPECT_NE(line.find(R"("data":{"daemon":false,"managed":true,"model":"fake-model,other","pid":)"),
              std::string::npos)
        << line;

    // The allow-list holds both ids.
    auto refused = request(port, "POST", "/v1/chat/completions",
                           R"({"model":"not-listed","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_NE(refused.status, 200);
    auto models = request(port, "GET", "/v1/models");
    EXPECT_NE(models.body.find("\"other\""), std::string::npos) << models.body;

    ::kill(start.pid(), SIGTERM);
    EXPECT_EQ(start.waitExit(), 0);
}

TEST_F(StartCommandTest, KeyedProviderRequiresTheLocalCredential) {
    RunningStart start({"--provider", "openai", "--upstream-url", upstream.baseURL(), "--key", "sk-upstream",
                        "--model", "fake-model", "--port", "0", "--json"});
    const auto line = start.firstLine();
    ASSERT_FALSE(line.empty()) << start.errText();
    const auto port = static_cast<std::uint16_t>(json::parse(line).at("data").at("port").as_int64());

    const auto credential = SecretsProviderFactory::make()->get(SecretKey::masterKey);
    ASSERT_TRUE(credential);
    EXPECT_TRUE(credential->starts_with("cvnlocal_"));

    auto models = request(port, "GET", "/v1/models");
    EXPECT_NE(models.body.find(R"("corvane_authentication":"required")"), std::string::npos) << models.body;

    auto anonymous = request(port, "POST", "/v1/chat/completions", chatBody);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    auto wrong = request(port, "POST", "/v1/chat/completions", chatBody, {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(upstream.requests().size(), 0u);

    auto allowed = request(port, "POST", "/v1/chat/completions", chatBody, {{"Authorization", "Bearer " + *credential}});
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    EXPECT_EQ(upstream.requests().front().header("authorization"), "Bearer sk-upstream");

    ::kill(start.pid(), SIGINT);
    EXPECT_EQ(start.waitExit(), 0);

    // A second run reuses the stored credential.
    RunningStart again({"--provider", "openai", "--upstream-url", upstream.baseURL(), "--key", "sk-upstream",
                        "--model", "fake-model", "--port", "0"});
    ASSERT_FALSE(again.firstLine().empty()) << again.errText();
    EXPECT_EQ(SecretsProviderFactory::make()->get(SecretKey::masterKey), credential);
}

TEST_F(StartCommandTest, PortInUseFailsWithE003AndLeavesNoPidFile) {
    PortHolder holder;
    auto result = testing::runCorvane({"start", "--provider", "ollama", "--upstream-url", upstream.baseURL(),
                                       "--model", "fake-model", "--port", std::to_string(holder.port())});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error [E003]: Failed to start server: Bind failed: Address already in use\n  Hint: Check if port " +
                              std::to_string(holder.port()) +
                              " is already in use. If the port is free, inspect the error detail above for local "
                              "network or sandbox restrictions.\n");
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
}

// A port held by a listener that never answers: the daemon child's own bind failure comes back
// at once, in plain words, to `start --daemon` and through it to `route set`. Waited out, the
// readiness rounds would end in "Daemon process failed to become ready." after a probe each.
TEST_F(StartCommandTest, ADaemonThatCannotBindReportsItsOwnFailureAtOnce) {
    home.setEnv("CORVANE_PROXY_LOG", (home.root() / "proxy.log").string());
    PortHolder holder;
    const auto port = std::to_string(holder.port());
    const std::string message = "Failed to start server: Bind failed: Address already in use";
    const std::string hint = "Check if port " + port +
                             " is already in use. If the port is free, inspect the error detail above for local "
                             "network or sandbox restrictions.";
    const auto plain = [](const std::string& text) {
        EXPECT_EQ(text.find("[system:"), std::string::npos) << text;
        EXPECT_EQ(text.find("/usr/include"), std::string::npos) << text;
    };
    // Only against a hang: the rounds waited out take about twenty seconds.
    const testing::ProcessOptions guarded{.timeout = 120s};
    // Each readiness round probes the port once: a launch that ended with rounds left heard the report.
    const auto endedWithRoundsLeft = [&holder] {
        return holder.takeConnections() < cli::CLIProxyRuntime::readinessRounds;
    };
    for (const bool json : {false, true}) {
        std::vector<std::string> arguments{"start",      "--daemon", "--provider", "ollama", "--upstream-url",
                                           upstream.baseURL(), "--model", "fake-model", "--port", port};
        if (json) arguments.push_back("--json");
        const auto result = testing::runCorvane(arguments, guarded);
        EXPECT_TRUE(endedWithRoundsLeft()) << json;
        EXPECT_EQ(result.status, 1) << json;
        plain(result.out + result.err);
        if (json) {
            const auto envelope = json::parse(result.out).as_object();
            EXPECT_EQ(envelope.at("error").at("code"), "E003");
            EXPECT_EQ(envelope.at("error").at("message").as_string(), message);
            EXPECT_EQ(envelope.at("error").at("suggestion").as_string(), hint);
        } else {
            EXPECT_EQ(result.err, "Error [E003]: " + message + "\n  Hint: " + hint + "\n");
        }
    }
    const auto switched =
        testing::runCorvane({"route", "set", "--provider", "ollama", "--model", "m", "--port", port}, guarded);
    EXPECT_TRUE(endedWithRoundsLeft());
    EXPECT_EQ(switched.status, 64);
    EXPECT_TRUE(switched.err.starts_with("Error: {")) << switched.err;
    EXPECT_NE(switched.err.find(message), std::string::npos) << switched.err;
    plain(switched.err);
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
}

// A FIFO in the place of the daemon's log: the launch goes on at once without its log, after one
// warning naming it, and the child's own failure still comes back.
TEST_F(StartCommandTest, AFifoAtTheDaemonLogIsPassedOverWithOneWarning) {
    const auto log = home.root() / "daemon.log";
    home.setEnv("CORVANE_PROXY_LOG", log.string());
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    PortHolder holder;
    const auto result =
        testing::runCorvane({"start", "--daemon", "--provider", "ollama", "--upstream-url", upstream.baseURL(),
                             "--model", "fake-model", "--port", std::to_string(holder.port())},
                            {.timeout = 20s});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("Warning: Could not open the proxy log " + log.string() +
                                       ": it is a FIFO, not a regular file. The daemon's output is discarded.\n"
                                       "Error [E003]: Failed to start server: Bind failed: Address already in use\n"))
        << result.err;
    EXPECT_TRUE(fs::is_fifo(log));
}

TEST_F(StartCommandTest, SingleStoredProviderIsSelected) {
    SecretsProviderFactory::make()->set("OMLX_API_KEY", "omlx-key");
    RunningStart start({"--upstream-url", upstream.baseURL(), "--model", "fake-model", "--port", "0"});
    const auto line = start.firstLine();
    EXPECT_TRUE(line.starts_with("Corvane running on port ")) << line << start.errText();
    EXPECT_TRUE(line.ends_with(" -> oMLX [fake-model] (PID " + std::to_string(start.pid()) +
                               ") (selected from stored provider keys)"))
        << line;
}

TEST_F(StartCommandTest, DiscoveredModelsAreCounted) {
    testing::FakeModelsServer models;
    models.setReply(testing::ModelsReply::listing({"a", "b", "c"}));
    RunningStart start({"--provider", "ollama", "--upstream-url", models.baseURL(), "--port", "0"});
    const auto line = start.firstLine();
    EXPECT_NE(line.find(" -> Ollama [3 discovered model(s)] (PID "), std::string::npos) << line << start.errText();
}

struct BadInput {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string err;  // exact text, or the beginning when it ends in "..."
};

TEST_F(StartCommandTest, BadInputGivesItsCodeAndLeavesNothing) {
    testing::FakeModelsServer emptyModels;
    emptyModels.setReply(testing::ModelsReply::listing({}));
    testing::FakeModelsServer brokenModels;
    brokenModels.setReply(testing::ModelsReply::json("{}", 500));
    const std::string all = CorvaneDefaults::providerOptionsDescription();
    const std::vector<BadInput> cases = {
        {"unknown provider", {"--provider", "Zai"}, "", 1,
         "Error [E001]: Unknown provider: Zai\n  Hint: Valid: " + all + "\n"},
        {"blank key", {"--key", "   ", "--provider", "Zai"}, "", 1,
         "Error [E042]: Failed to read API key input: API key is empty or whitespace-only.\n  Hint: Use --key <value> "
         "or provide a single key line with --key-stdin.\n"},
        {"no stdin key", {"--key-stdin", "--provider", "openai"}, "", 1,
         "Error [E042]: Failed to read API key input: No API key input provided on stdin.\n..."},
        {"control character key", {"--key-stdin", "--provider", "openai"}, "sk-\x1b[2Jx\n", 1,
         "Error [E042]: Failed to read API key input: API key contains control characters.\n..."},
        {"missing key", {"--provider", "openai"}, "", 1,
         "Error [E004]: No API key found for provider openai.\n  Hint: Run 'corvane auth set --provider openai', pass "
         "--key, or set OPENAI_API_KEY.\n"},
        {"refused override", {"--provider", "openai", "--upstream-url", "http://192.168.1.20/v1"}, "", 1,
         "Error [E050]: Invalid upstream URL override for provider openai: http://192.168.1.20/v1\n  Hint: Upstream "
         "URL overrides must point to localhost, a private-network URL for local providers, or the selected "
         "provider's official API base URL.\n"},
        {"refused override with a password",
         {"--provider", "openai", "--upstream-url", "http://user:s3cretpw@192.168.1.20/v1"}, "", 1,
         "Error [E050]: Invalid upstream URL override for provider openai: http://user:***@192.168.1.20/v1\n..."},
        {"no configured provider", {}, "", 1,
         "Error [E047]: No configured provider API keys were found.\n  Hint: Available current providers:\n1. Add new "
         "API key\n2. Add new provider\n"},
        {"no models discovered", {"--provider", "ollama", "--upstream-url", emptyModels.baseURL()}, "", 1,
         "Error [E049]: No Ollama models were discovered at " + emptyModels.baseURL() +
             ".\n  Hint: Pull a model on the Ollama server, verify OLLAMA_HOST exposes it on the LAN, or pass --model "
             "<id>.\n"},
        {"discovery failed", {"--provider", "ollama", "--upstream-url", brokenModels.baseURL()}, "", 1,
         "Error [E005]: Failed to discover upstream models for ollama: httpError(statusCode: 500)\n  Hint: Check the "
         "upstream URL, verify the server is reachable, or pass --model <id> explicitly.\n"},
        {"port out of range", {"--provider", "ollama", "--port", "70000"}, "", 64, "Error: ..."},
        {"port not a number", {"--provider", "ollama", "--port", "http"}, "", 64, "Error: ..."},
        {"bad caching word", {"--provider", "ollama", "--prompt-caching", "false"}, "", 64, "Error: ..."},
        {"bad compaction word", {"--provider", "ollama", "--context-compaction", "observe"}, "", 64, "Error: ..."},
    };
    for (const auto& c : cases) {
        auto result = testing::runCorvane([&] {
            std::vector<std::string> arguments{"start"};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            return arguments;
        }(), {.input = c.input});
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        if (c.err.ends_with("...")) {
            EXPECT_TRUE(result.err.starts_with(c.err.substr(0, c.err.size() - 3))) << c.name << ": " << result.err;
        } else {
            EXPECT_EQ(result.err, c.err) << c.name;
        }
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_FALSE(fs::exists(PidFile::pidFilePath())) << c.name;
        EXPECT_FALSE(fs::exists(home.secretsDir() / "secrets.json")) << c.name;
    }
}

TEST_F(StartCommandTest, JsonSelectionFailureListsFollowUps) {
    SecretsProviderFactory::make()->set("OPENAI_API_KEY", "sk-1");
    SecretsProviderFactory::make()->set("GROQ_API_KEY", "gsk-1");
    auto result = testing::runCorvane({"start", "--json"});
    EXPECT_EQ(result.status, 1);
    const auto envelope = json::parse(result.out).as_object();
    EXPECT_EQ(envelope.at("ok"), false);
    EXPECT_EQ(envelope.at("error").at("code"), "E047");
    EXPECT_EQ(envelope.at("error").at("message"), "Choose which configured provider Corvane should use.");
    const auto& actions = envelope.at("next_actions").as_array();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].at("id"), "start_with_openai");
    EXPECT_EQ(actions[0].at("command"), "corvane start --provider openai");
    EXPECT_EQ(actions[1].at("id"), "start_with_groq");
    EXPECT_EQ(actions[2].at("id"), "auth_set");
    EXPECT_EQ(actions[2].at("command"), "corvane auth set --provider <provider>");
}

TEST_F(StartCommandTest, GarbagePidFileNeitherBlocksNorIsRemovedByAFailure) {
    fs::create_directories(PidFile::pidFilePath().parent_path());
    std::ofstream(PidFile::pidFilePath()) << "not a pid\n";
    auto result = testing::runCorvane({"start", "--provider", "bogus"});
    EXPECT_TRUE(result.err.starts_with("Error [E001]")) << result.err;
    EXPECT_EQ(testing::fileBytes(PidFile::pidFilePath()), "not a pid\n");
}

TEST_F(StartCommandTest, UnreadableStoreFailsAKeyedStartWithoutAPidFile) {
    fs::create_directories(home.secretsDir());
    std::ofstream(home.secretsDir() / "secrets.json") << "{ not json";
    auto result = testing::runCorvane({"start", "--provider", "openai", "--upstream-url", upstream.baseURL(), "--key",
                                       "sk-upstream", "--model", "fake-model", "--port", "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    EXPECT_EQ(testing::fileBytes(home.secretsDir() / "secrets.json"), "{ not json");
}

struct TerminalRun {
    int status = -1;
    std::string out;
    std::string err;
};

// corvane with a terminal as standard input (the answer typed there) and pipes for output.
TerminalRun runAtTerminal(const std::vector<std::string>& arguments, const std::string& typed) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string terminal = ::ptsname(master);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& word : argv) raw.push_back(word.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, CORVANE_BINARY, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned == 0) {
        if (::write(master, typed.data(), typed.size()) < 0) return run;
        for (int fd : {out[0], err[0]}) {
            std::string& into = fd == out[0] ? run.out : run.err;
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
    ::close(err[0]);
    ::close(master);
    return run;
}

TEST_F(StartCommandTest, TerminalPromptChoosesOrEnds) {
    SecretsProviderFactory::make()->set("OPENAI_API_KEY", "sk-1");
    SecretsProviderFactory::make()->set("GROQ_API_KEY", "gsk-1");
    const std::string menu =
        "Available current providers:\n1. OpenAI (Key found)\n2. Groq (Key found)\n3. Add new API key\n"
        "4. Add new provider\nSelect a provider or action: ";
    // A refused override ends the start right after the choice, naming the chosen provider.
    const std::vector<std::string> refused{"start", "--upstream-url", "http://192.168.1.20/v1"};

    auto chosen = runAtTerminal(refused, " 2 \n");
    EXPECT_EQ(chosen.out, menu);
    EXPECT_TRUE(chosen.err.starts_with("Error [E050]: Invalid upstream URL override for provider groq: "))
        << chosen.err;

    auto addKey = runAtTerminal(refused, "3\n");
    EXPECT_EQ(addKey.status, 1);
    EXPECT_EQ(addKey.out, menu + "Run: corvane auth set --provider <provider>\n");
    EXPECT_EQ(addKey.err, "");

    auto addProvider = runAtTerminal(refused, "+4\n");
    EXPECT_EQ(addProvider.status, 1);
    EXPECT_EQ(addProvider.out, menu + "Custom provider setup is available in the Corvane app. Built-in CLI providers: " +
                                   CorvaneDefaults::providerOptionsDescription() + "\n");

    for (const char* answer : {"\n", "groq\n", "9\n"}) {
        auto none = runAtTerminal(refused, answer);
        EXPECT_EQ(none.status, 1);
        EXPECT_TRUE(none.err.starts_with("Error [E047]: Choose which configured provider Corvane should use.\n"))
            << answer << none.err;
    }

    // An inline key or --json shows no prompt.
    auto quiet = runAtTerminal({"start", "--json"}, "1\n");
    EXPECT_EQ(quiet.out.find("Select a provider or action"), std::string::npos);
    EXPECT_TRUE(quiet.out.starts_with("{")) << quiet.out;
    EXPECT_NE(quiet.out.find("\"E047\""), std::string::npos) << quiet.out;
}

struct XcodeSyncCase {
    const char* name;
    std::optional<std::string> settings;  // the agent settings file before the start; none: not installed
    bool keyed;                           // openai with a key, else ollama without one
    enum class Expect { credentialWritten, untouched, failsBeforeServing } expect;
};

// The token Xcode's agent settings hold before the start.
const std::string staleToken = "cvnlocal_stale";

TEST_F(StartCommandTest, AgentSettingsFollowTheLocalCredential) {
    using Expect = XcodeSyncCase::Expect;
    const std::string managed = XcodeConfigManager::settingsText(4000, staleToken);
    const XcodeSyncCase cases[] = {
        {"installed, keyed provider", managed, true, Expect::credentialWritten},
        {"not installed", std::nullopt, true, Expect::untouched},
        {"installed, keyless provider", managed, false, Expect::untouched},
        {"a document of another shape", std::string(R"({"other":1})"), true, Expect::untouched},
        {"malformed settings", std::string("{ not json"), true, Expect::failsBeforeServing},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        testing::TempHome caseHome;
        for (const auto& [name, value] : withoutProviderKeys()) caseHome.setEnv(name, value);
        const auto settingsPath = XcodeConfigManager::settingsFileURL();
        if (entry.settings) {
            fs::create_directories(settingsPath.parent_path());
            std::ofstream(settingsPath, std::ios::binary) << *entry.settings;
        }
        std::vector<std::string> arguments{"--upstream-url", upstream.baseURL(), "--model", "fake-model", "--port", "0"};
        if (entry.keyed) {
            arguments.insert(arguments.end(), {"--provider", "openai", "--key", "sk-upstream"});
        } else {
            arguments.insert(arguments.end(), {"--provider", "ollama"});
        }
        RunningStart start(arguments);
        const auto line = start.firstLine();

        if (entry.expect == Expect::failsBeforeServing) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(start.waitExit(), 1);
            EXPECT_TRUE(start.errText().starts_with("Error: ")) << start.errText();
            EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
            EXPECT_EQ(testing::fileBytes(settingsPath), *entry.settings);
            continue;
        }
        ASSERT_TRUE(line.starts_with("Corvane running on port ")) << line << start.errText();
        if (entry.expect == Expect::credentialWritten) {
            const auto credential = SecretsProviderFactory::make()->get(SecretKey::masterKey);
            ASSERT_TRUE(credential);
            ASSERT_NE(*credential, staleToken);
            const auto document = json::parse(testing::fileBytes(settingsPath).value_or(""));
            EXPECT_EQ(std::string(document.at("env").at("ANTHROPIC_AUTH_TOKEN").as_string()), *credential);
            EXPECT_EQ(document.at("env").at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:4000");
        } else if (entry.settings) {
            EXPECT_EQ(testing::fileBytes(settingsPath), *entry.settings);
        } else {
            EXPECT_FALSE(fs::exists(settingsPath.parent_path()));
        }
        ::kill(start.pid(), SIGTERM);
        EXPECT_EQ(start.waitExit(), 0);
    }
}

}  // namespace
}  // namespace corvane::cli
