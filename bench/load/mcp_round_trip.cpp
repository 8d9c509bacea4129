// MCP round trips over pipes against the built program: `corvane serve --mcp` in a home of
// its own, calls that the dispatcher answers alone (an unknown tool name). Prints the
// median and p99 of sequential calls, then the rate with 32 calls in flight, each with the
// server's CPU time (user and system, all its threads) per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The server starts from a copy of this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Request ids come from these counts: 1 to 5000 for the sequential phase, and from 100000 up for
// the concurrent one, so the ranges never overlap.
constexpr int sequentialCalls = 5000;
constexpr int concurrentCalls = 50000;
constexpr int inFlight = 32;

// Runs the server as a child with pipes on stdin and stdout and sends stderr to /dev/null. send
// writes whole requests and readLine consumes one answer line. The destructor closes the write end
// first so the server sees end of input, waits for it, and only then closes the read end.
class Server {
public:
    explicit Server(const std::filesystem::path& home) {
        int in[2], out[2];
        // Close-on-exec keeps the unused pipe ends out of the child; only the two descriptors
        // duplicated onto stdin and stdout stay open there.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
        // Each variable points to a subfolder of the home named after it, for example home/HOME,
        // so the server touches no real configuration.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CORVANE_SECRETS_DIR"}) {
            env.push_back(std::string(name) + "=" + (home / name).string());
        }
        env.push_back("CORVANE_SESSION_REPORT_PATH=" + (home / "journal.jsonl").string());
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = CORVANE_BINARY, serve = "serve", mcp = "--mcp";
        char* argv[] = {program.data(), serve.data(), mcp.data(), nullptr};
        if (posix_spawn(&pid_, CORVANE_BINARY, &actions, nullptr, argv, envp.data()) != 0) {
            throw std::runtime_error("spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toServer_ = in[1];
        fromServer_ = out[0];
    }
    ~Server() {
        ::close(toServer_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(fromServer_);
    }

    // Loops over partial writes. Because main ignores SIGPIPE, writing to a dead server returns an
    // error and throws here.
    void send(const std::string& text) {
        std::size_t written = 0;
        while (written < text.size()) {
            const auto count = ::write(toServer_, text.data() + written, text.size() - written);
            if (count <= 0) throw std::runtime_error("write");
            written += static_cast<std::size_t>(count);
        }
    }
    // User plus system time of all the server's threads so far, in microseconds.
    double cpuMicros() const {
        // /proc/<pid>/stat is one line; the command name sits in parentheses and may itself
        // contain spaces or parentheses.
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // Counts fields from 3 and adds only fields 14 and 15 (user and system ticks).
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14) ticks += std::stod(field);
        }
        // Ticks become microseconds: for example, 250 ticks at 100 per second is 2.5 s, or
        // 2,500,000 µs.
        return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Blocks until one whole answer line has arrived.
    void readLine() {
        // scanned_ records how far the buffer has already been searched, so each new chunk is
        // scanned once. Bytes after the newline belong to later answers and stay in the buffer.
        for (;;) {
            const auto end = buffer_.find('\n', scanned_);
            if (end != std::string::npos) {
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                return;
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            const auto count = ::read(fromServer_, chunk, sizeof chunk);
            if (count <= 0) throw std::runtime_error("the server ended");
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

private:
    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

// An unknown tool name, so the dispatcher answers by itself; the id keeps each request distinct.
std::string call(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"bench_tool","arguments":{"port":4000}}})" + "\n";
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/corvane-mcp-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path home = pattern;
    {
        Server server(home);
        // The initialize exchange comes first, and its answer is read and dropped before any
        // timing.
        server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                    "\n");
        server.readLine();

        std::vector<double> micros;
        micros.reserve(sequentialCalls);
        const double cpuBefore = server.cpuMicros();
        for (int i = 1; i <= sequentialCalls; ++i) {
            const auto start = Clock::now();
            server.send(call(i));
            server.readLine();
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        // After sorting, the median is entry 2500 and p99 is entry 4950 of the 5000.
        std::sort(micros.begin(), micros.end());
        const double sequentialCpu = server.cpuMicros() - cpuBefore;
        std::printf("sequential calls: %d, median %.1f us, p99 %.1f us, server CPU %.1f us per call\n", sequentialCalls,
                    micros[micros.size() / 2], micros[micros.size() * 99 / 100], sequentialCpu / sequentialCalls);

        const double cpuStart = server.cpuMicros();
        const auto start = Clock::now();
        int sent = 0;
        int answered = 0;
        // Primes 32 requests. Each answer read then sends one more until 50,000 have been sent,
        // which keeps 32 in flight until the tail drains.
        for (; sent < inFlight; ++sent) server.send(call(100000 + sent));
        while (answered < concurrentCalls) {
            server.readLine();
            ++answered;
            if (sent < concurrentCalls) server.send(call(100000 + sent++));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double concurrentCpu = server.cpuMicros() - cpuStart;
        std::printf("%d in flight: %d calls in %.2f s, %.0f calls/s, server CPU %.1f us per call\n", inFlight,
                    concurrentCalls, seconds, concurrentCalls / seconds, concurrentCpu / concurrentCalls);
    }
    // Runs after the block closes, so the Server destructor has already waited for the child to
    // exit.
    std::filesystem::remove_all(home);
    return 0;
}
