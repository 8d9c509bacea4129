// Load run of the proxy: the same fake provider answered directly and through the proxy
// (`corvane start` in its own process), buffered and streamed. Prints the added latency
// (median, p99), the throughput ratio and the proxy's resident memory with 500 open streams.
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace corvane::testing;
using Clock = std::chrono::steady_clock;

struct Proxy {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::filesystem::path home;
};

constexpr const char* masterKey = "bench-local-key";

// The open-file limit this run was started with: the proxy starts with it (run under
// `prlimit --nofile=1024:65536` to see the proxy raise it), while this process, which holds
// the clients' and the fake provider's sockets, raises its own.
rlimit inheritedFileLimit{};

// `corvane start --json` in a home of its own, as people run it: a keyed cloud provider
// (here pointed at the fake), the local credential required from clients, the session
// journal written.
Proxy startProxy(const std::string& baseURL) {
    Proxy proxy;
    char pattern[] = "/tmp/corvane-load-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    proxy.home = pattern;
    auto secrets = proxy.home / "secrets";
    std::filesystem::create_directories(secrets);
    std::filesystem::permissions(secrets, std::filesystem::perms::owner_all);
    std::ofstream(secrets / "secrets.json") << R"({"LITELLM_MASTER_KEY":")" << masterKey << R"("})";
    std::filesystem::permissions(secrets / "secrets.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    setenv("HOME", (proxy.home / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (proxy.home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (proxy.home / "data").c_str(), 1);
    setenv("CORVANE_SECRETS_DIR", secrets.c_str(), 1);
    setenv("CORVANE_SESSION_REPORT_PATH", (proxy.home / "data" / "session-report.jsonl").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    int fromChild[2];
    if (pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> args = {CORVANE_BINARY, "start",  "--provider", "openrouter", "--upstream-url",
                                     baseURL,          "--key", "sk-bench",  "--model",    "m",
                                     "--port",       "0",     "--json"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    rlimit ours{};
    getrlimit(RLIMIT_NOFILE, &ours);
    setrlimit(RLIMIT_NOFILE, &inheritedFileLimit);
    const int spawned = posix_spawn(&proxy.pid, CORVANE_BINARY, &actions, nullptr, argv.data(), environ);
    setrlimit(RLIMIT_NOFILE, &ours);
    if (spawned != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(fromChild[1]);
    std::string line;
    char c;
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    close(fromChild[0]);
    auto at = line.find("\"port\":");
    if (at == std::string::npos) throw std::runtime_error("corvane start did not start: " + line);
    proxy.port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 7)));
    return proxy;
}

void stopProxy(Proxy& proxy) {
    kill(proxy.pid, SIGTERM);
    int status;
    waitpid(proxy.pid, &status, 0);
    std::filesystem::remove_all(proxy.home);
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string chatRequest(std::uint16_t port, bool stream) {
    std::string body = stream ? R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})"
                              : R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    return httpRequest("POST", "/v1/chat/completions",
                       {{"Host", "127.0.0.1:" + std::to_string(port)},
                        {"Content-Type", "application/json"},
                        {"Authorization", std::string("Bearer ") + masterKey}},
                       body);
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Sequential requests, milliseconds each: buffered ones share one keep-alive connection;
// each stream gets a connection of its own (the fake provider closes after a stream).
std::vector<double> latencies(std::uint16_t port, bool stream, int count) {
    auto request = chatRequest(port, stream);
    std::unique_ptr<RawConnection> shared;
    std::vector<double> result;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (!shared || stream) shared = std::make_unique<RawConnection>(port);
        shared->send(request);
        auto response = shared->readResponse();
        if (!response || response->status != 200) throw std::runtime_error("request failed");
        result.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return result;
}

double throughput(std::uint16_t port, int clients, std::chrono::seconds duration) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            RawConnection connection(port);
            auto request = chatRequest(port, false);
            while (!stop) {
                connection.send(request);
                if (!connection.readResponse()) return;
                ++done;
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& thread : threads) thread.join();
    return static_cast<double>(done) / static_cast<double>(duration.count());
}

constexpr int streamLines = 200;
constexpr int samples = 2000;

void run(FakeUpstream& upstream, Proxy& proxy);

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    getrlimit(RLIMIT_NOFILE, &inheritedFileLimit);
    rlimit raised = inheritedFileLimit;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
    FakeUpstream upstream(4);
    std::vector<std::string> pieces(streamLines - 3, "token");
    upstream.setFallback([&](const RecordedRequest& request) {
        if (request.body.find("\"stream\":true") != std::string::npos)
            return FakeReply::eventStream(chatStreamLines("m", pieces));
        return FakeReply::json(200, chatCompletionBody("m", "Hello from the fake upstream."));
    });
    auto proxy = startProxy(upstream.baseURL());
    try {
        run(upstream, proxy);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "load run failed: %s\n", failure.what());
        kill(proxy.pid, SIGKILL);
        stopProxy(proxy);
        return 1;
    }
    stopProxy(proxy);
    return 0;
}

namespace {

void run(FakeUpstream& upstream, Proxy& proxy) {
    std::uint16_t direct = upstream.port();

    latencies(direct, false, 200);
    latencies(proxy.port, false, 200);
    auto directBuffered = latencies(direct, false, samples);
    auto proxiedBuffered = latencies(proxy.port, false, samples);
    auto directStreamed = latencies(direct, true, samples / 4);
    auto proxiedStreamed = latencies(proxy.port, true, samples / 4);

    std::printf("buffered: direct median %.3f ms p99 %.3f ms; proxied median %.3f ms p99 %.3f ms\n",
                percentile(directBuffered, 0.5), percentile(directBuffered, 0.99), percentile(proxiedBuffered, 0.5),
                percentile(proxiedBuffered, 0.99));
    std::printf("buffered added latency: median %.3f ms, p99 %.3f ms\n",
                percentile(proxiedBuffered, 0.5) - percentile(directBuffered, 0.5),
                percentile(proxiedBuffered, 0.99) - percentile(directBuffered, 0.99));
    std::printf("streamed (%d lines): direct median %.3f ms; proxied median %.3f ms p99 %.3f ms\n", streamLines,
                percentile(directStreamed, 0.5), percentile(proxiedStreamed, 0.5), percentile(proxiedStreamed, 0.99));
    std::printf("streamed added latency per line: median %.4f ms, p99 %.4f ms\n",
                (percentile(proxiedStreamed, 0.5) - percentile(directStreamed, 0.5)) / streamLines,
                (percentile(proxiedStreamed, 0.99) - percentile(directStreamed, 0.99)) / streamLines);

    auto directRate = throughput(direct, 16, std::chrono::seconds(3));
    auto proxiedRate = throughput(proxy.port, 16, std::chrono::seconds(3));
    std::printf("throughput (16 clients, buffered): direct %.0f req/s, proxied %.0f req/s, ratio %.2f\n", directRate,
                proxiedRate, proxiedRate / directRate);

    // 1,000 open streams: each gets one line and then the provider holds it open.
    long before = residentKilobytes(proxy.pid);
    upstream.setFallback([](const RecordedRequest&) {
        auto reply = FakeReply::eventStream({chatChunkLine("m", "hello")});
        reply.ending = FakeReply::Ending::hang;
        return reply;
    });
    std::vector<std::unique_ptr<RawConnection>> open;
    constexpr int openStreams = 1000;
    for (int i = 0; i < openStreams; ++i) {
        open.push_back(std::make_unique<RawConnection>(proxy.port));
        open.back()->send(chatRequest(proxy.port, true));
    }
    int flowing = 0;
    for (auto& connection : open) {
        const auto bytes = connection->readAtLeast(200, std::chrono::seconds(10));
        if (bytes.rfind("HTTP/1.1 200", 0) == 0) ++flowing;
    }
    long during = residentKilobytes(proxy.pid);
    std::printf("open streams: %d of %d answered with 200 (proxy started with a soft open-file limit of %llu)\n",
                flowing, openStreams, static_cast<unsigned long long>(inheritedFileLimit.rlim_cur));
    std::printf("resident memory of the proxy: %.1f MB idle after the runs, %.1f MB with %d open streams\n",
                static_cast<double>(before) / 1024.0, static_cast<double>(during) / 1024.0, openStreams);
    open.clear();
}

}  // namespace
