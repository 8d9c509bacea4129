// `corvane serve --mcp` as a host runs it, on pipes: under a thread limit, behind a host
// that reads its answers slowly, and ended by a signal.
#include "cli/mcp/mcp_server_setup.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format/json.hpp"
#include "core/records/session_report_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/child_process.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;
// Users of the thread-limit cases alone, one per case (which run side by side): no other
// test's processes count against their limit.
constexpr uid_t firstThreadLimitedUser = 65500;

// The server with its standard input and output on pipes, standard error kept in a file.
class ServedProcess {
public:
    struct Limits {
        bool unprivileged = false;  // as `user`, when the tests run as root
        uid_t user = nobody;
        std::optional<rlim_t> threads;  // RLIMIT_NPROC
    };

    ServedProcess(const fs::path& errorFile, Limits limits) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || error < 0 ||
                ::dup2(error, STDERR_FILENO) < 0) {
                ::_exit(90);
            }
            if (limits.unprivileged && ::geteuid() == 0 && (::setgid(limits.user) != 0 || ::setuid(limits.user) != 0)) {
                ::_exit(91);
            }
            if (limits.threads) {
                const rlimit limit{*limits.threads, *limits.threads};
                if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(92);
            }
            const char* argv[] = {CORVANE_BINARY, "serve", "--mcp", nullptr};
            ::execv(CORVANE_BINARY, const_cast<char* const*>(argv));
            ::_exit(93);
        }
        ::close(out[1]);
        toServer_ = in[1];
        fromServer_ = out[0];
        // Kept (never read) to see how much input the server has not taken yet.
        serverInput_ = in[0];
    }
    ~ServedProcess() {
        closeInput();
        ::close(serverInput_);
        if (fromServer_ >= 0) ::close(fromServer_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            testing::waitProcess(pid_);
        }
    }

    void kill(int signal = SIGKILL) { ::kill(pid_, signal); }

    void send(const std::string& text) {
        std::size_t written = 0;
        while (written < text.size()) {
            const auto count = ::write(toServer_, text.data() + written, text.size() - written);
            if (count <= 0) throw std::runtime_error("the server stopped reading");
            written += static_cast<std::size_t>(count);
        }
    }
    // Bytes sent that the server has not read yet.
    int pendingInput() const {
        int bytes = 0;
        if (::ioctl(serverInput_, FIONREAD, &bytes) != 0) throw std::runtime_error("FIONREAD");
        return bytes;
    }
    void closeInput() {
        if (toServer_ >= 0) ::close(toServer_);
        toServer_ = -1;
    }
    // Up to `most` bytes of answers, waiting at most `limit`; empty at the end of the output.
    std::string read(std::size_t most, std::chrono::milliseconds limit = 30s) {
        pollfd entry{fromServer_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) throw std::runtime_error("no answer in time");
        std::string bytes(most, '\0');
        const auto count = ::read(fromServer_, bytes.data(), bytes.size());
        bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return bytes;
    }
    // Every answer line up to the end of the output.
    std::vector<boost::json::value> answersToTheEnd() {
        std::string all;
        for (auto bytes = read(65536); !bytes.empty(); bytes = read(65536)) all += bytes;
        std::vector<boost::json::value> answers;
        for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            answers.push_back(json::parse(all.substr(start, end - start)));
        }
        return answers;
    }
    // The answer to request `id`, skipping those before it.
    boost::json::value answer(std::int64_t id, std::chrono::milliseconds limit = 30s) {
        for (;;) {
            for (std::size_t end; (end = unread_.find('\n')) != std::string::npos;) {
                auto line = json::parse(unread_.substr(0, end));
                unread_.erase(0, end + 1);
                if (line.at("id") == id) return line;
            }
            const auto bytes = read(65536, limit);
            if (bytes.empty()) throw std::runtime_error("no answer to " + std::to_string(id));
            unread_ += bytes;
        }
    }
    int exitStatus(std::chrono::milliseconds limit = 30s) {
        if (!status_) status_ = testing::waitProcessFor(pid_, limit);
        return status_.value_or(-1);
    }
    // A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
    long memoryKB(const std::string& name) const {
        return static_cast<long>(testing::statusBytes(pid_, name) / 1024);
    }

private:
    int pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    int serverInput_ = -1;
    std::string unread_;  // answers read but not yet taken by answer()
    std::optional<int> status_;
};

std::string request(int id, const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" +
           (params.empty() ? "" : R"(,"params":)" + params) + "}\n";
}

// The home handed to the user who runs the server.
void handOver(const fs::path& root, uid_t user = nobody) {
    for (const auto* folder : {"home", "config", "data", "secrets", "wayloft"}) fs::create_directories(root / folder);
    if (::geteuid() != 0) return;
    if (::lchown(root.c_str(), user, user) != 0) throw std::runtime_error("chown");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), user, user) != 0) throw std::runtime_error("chown");
    }
}

std::string toolCall(int id, const std::string& name, const std::string& arguments = "{}") {
    return request(id, "tools/call", R"({"name":")" + name + R"(","arguments":)" + arguments + "}");
}

// The envelope a tool answered with.
boost::json::object envelope(const boost::json::value& answer) {
    return json::parse(answer.at("result").at("content").at(0).at("text").as_string()).as_object();
}

// No thread can be started at all (a thread limit of one, which the server's user has reached
// with the server itself): every call still gets an answer, and the server ends as usual.
TEST(McpServerSetupTest, WithoutASpareThreadEveryCallIsAnswered) {
    testing::TempHome home;
    handOver(home.root());
    ServedProcess server(home.root() / "stderr", {.unprivileged = true, .threads = 1});
    std::string input = request(0, "initialize", R"({"protocolVersion":"2025-06-18"})");
    for (int id = 1; id <= 8; ++id) input += request(id, "tools/call", R"({"name":"get_session_stats"})");
    input += request(9, "ping");
    server.send(input);
    server.closeInput();

    const auto answers = server.answersToTheEnd();
    std::set<std::int64_t> ids;
    for (const auto& answer : answers) {
        ids.insert(answer.at("id").as_int64());
        if (const auto id = answer.at("id").as_int64(); id >= 1 && id <= 8 && answer.as_object().contains("error")) {
            EXPECT_EQ(json::write(answer.at("error")), R"({"code":-32000,"message":"Server busy"})");
        }
    }
    EXPECT_EQ(ids, (std::set<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(answers.size(), 10u);
    EXPECT_EQ(server.exitStatus(), 0);
    std::ifstream error(home.root() / "stderr");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(error), {}), "Corvane MCP server starting on stdio...\n");
}

// A host that does not read its answers: what waits for it stays near the cap of 64 MiB, counted
// as the memory the answers hold, not as their bytes alone (a small answer holds several times
// its size), and with no second copy of them on the side.
TEST(McpServerSetupTest, AnswersWaitingForAHostThatDoesNotReadStayNearTheirCap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address checker keeps freed memory in quarantine, which a memory bound would count";
#endif
    testing::TempHome home;
    ServedProcess server(home.root() / "stderr", {});
    server.send(request(0, "initialize", "{}"));
    std::size_t lines = 0;
    for (const char c : server.read(65536)) lines += c == '\n';
    ASSERT_EQ(lines, 1u);
    const long baseline = server.memoryKB("VmRSS");

    // 1.2 million pings: 50 MB of answers, fewer bytes than the cap, several times more memory.
    constexpr std::size_t calls = 1200000;
    std::atomic<bool> sent = false;
    std::thread sender([&] {
        std::string input;
        for (std::size_t id = 1; id <= calls; ++id) input += request(static_cast<int>(id), "ping");
        try {
            server.send(input);
        } catch (const std::exception&) {
            // The server is gone; the reading below says so.
        }
        sent = true;
    });
    // Until every ping is sent, or the server has stopped reading them: nothing it read for a second.
    auto pending = server.pendingInput();
    auto since = std::chrono::steady_clock::now();
    while (!sent) {
        std::this_thread::sleep_for(50ms);
        const auto now = server.pendingInput();
        if (now != pending) {
            pending = now;
            since = std::chrono::steady_clock::now();
        } else if (pending > 0 && std::chrono::steady_clock::now() - since > 1s) {
            break;
        }
    }
    const long held = server.memoryKB("VmRSS") - baseline;

    try {
        while (lines < calls + 1) {
            const auto bytes = server.read(1024 * 1024);
            if (bytes.empty()) break;
            for (const char c : bytes) lines += c == '\n';
        }
    } catch (const std::exception&) {
        // Counted short below.
    }
    // A sender stuck on a server that no longer reads is freed by its end.
    if (lines < calls + 1) server.kill();
    sender.join();
    ASSERT_EQ(lines, calls + 1);
    server.closeInput();
    EXPECT_EQ(server.exitStatus(), 0);
    EXPECT_LT(held, 100L * 1024) << "kB held beyond the " << baseline << " kB at the start";
}

// A host ending the server with a signal ends it as closing its input does: the stream its proxy
// has in flight is cut and journalled as cut, and the server exits with status 0.
class McpServerSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(McpServerSignalTest, ASignalEndsTheServerAsTheEndOfItsInputDoes) {
    testing::TempHome home;
    testing::FakeUpstream upstream;
    upstream.setFallback([](const testing::RecordedRequest& asked) {
        if (asked.body.find(R"("stream":true)") == std::string::npos) return testing::FakeUpstream::defaultReply(asked);
        return testing::FakeReply::eventStream(
            testing::chatStreamLines("fake-model", {"one", " two", " three", " four", " five"}), 1s);
    });
    ServedProcess server(home.root() / "stderr", {});
    server.send(request(0, "initialize", "{}") +
                toolCall(1, "proxy_start",
                         R"({"provider":"ollama","model":"fake-model","port":0,"url":")" + upstream.baseURL() + "\"}"));
    const auto started = envelope(server.answer(1));
    ASSERT_EQ(started.at("ok"), true) << json::write(started);
    const auto port = static_cast<std::uint16_t>(started.at("data").at("port").as_int64());

    testing::StreamingChat client(port, "fake-model");
    const auto streaming = [&] {
        for (const auto& asked : upstream.requests()) {
            if (asked.body.find(R"("stream":true)") != std::string::npos) return true;
        }
        return false;
    };
    for (int round = 0; round < 250 && !streaming(); ++round) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(streaming());

    server.kill(GetParam());
    EXPECT_EQ(server.exitStatus(10s), 0);
    const auto answer = client.answer();
    EXPECT_TRUE(!answer || answer->body.find("[DONE]") == std::string::npos);
    const auto events = SessionReportStore::readEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].record.streamOutcome, "interrupted");
}

INSTANTIATE_TEST_SUITE_P(Signals, McpServerSignalTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT));

// A proxy that cannot make every thread it needs (the server itself has three threads by the time
// of the start: the limits leave the proxy none, or fewer than it needs, on any machine of two
// cores or more): its start fails with E003 and the reason, and the server goes on answering
// lifecycle calls, the next start included, then ends as usual.
class McpServerThreadLimitTest : public ::testing::TestWithParam<int> {};

TEST_P(McpServerThreadLimitTest, AStartWithoutTheThreadsItNeedsFailsAndTheServerGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs a user of its own";
    const uid_t user = firstThreadLimitedUser + static_cast<uid_t>(GetParam());
    testing::TempHome home;
    handOver(home.root(), user);
    testing::FakeUpstream upstream;
    ServedProcess server(home.root() / "stderr",
                         {.unprivileged = true, .user = user, .threads = static_cast<rlim_t>(GetParam())});
    server.send(request(0, "initialize", "{}"));
    const std::string start =
        R"({"provider":"ollama","model":"fake-model","port":0,"url":")" + upstream.baseURL() + "\"}";
    for (const int id : {1, 3}) {
        server.send(toolCall(id, "proxy_start", start));
        const auto failed = envelope(server.answer(id, 20s));
        ASSERT_EQ(failed.at("ok"), false) << json::write(failed);
        EXPECT_EQ(failed.at("error").at("code"), "E003");
        EXPECT_EQ(failed.at("error").at("message"),
                  "Failed to start: Could not start a proxy thread: Resource temporarily unavailable.");
        server.send(toolCall(id + 1, "proxy_status"));
        // Nothing of the failed start is kept as running.
        EXPECT_EQ(envelope(server.answer(id + 1, 20s)).at("data").at("process").at("managed"), false);
    }
    server.closeInput();
    EXPECT_EQ(server.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, McpServerThreadLimitTest, ::testing::Values(3, 4, 5, 6, 7));

}  // namespace
}  // namespace corvane::cli::mcp
