// Load run of the proxy: the same fake provider answered directly and through the proxy
// (`corvane start` in its own process), buffered and streamed. Prints for each case the
// proxy's own CPU time per exchange, the added latency (median, p99), the throughput ratio,
// the memory a 7 MB agent request costs and the resident memory with 1,000 open streams.
#include "agent_conversation.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/resident_memory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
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
    // CORVANE_LOAD_BINARY runs another build of corvane (a before/after comparison).
    const char* override = std::getenv("CORVANE_LOAD_BINARY");
    const std::string binary = override && *override ? override : CORVANE_BINARY;
    std::vector<std::string> args = {binary, "start",  "--provider", "openrouter", "--upstream-url",
                                     baseURL,          "--key", "sk-bench",  "--model",    "m",
                                     "--port",       "0",     "--json"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    rlimit ours{};
    getrlimit(RLIMIT_NOFILE, &ours);
    setrlimit(RLIMIT_NOFILE, &inheritedFileLimit);
    const int spawned = posix_spawn(&proxy.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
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

long residentKilobytes(pid_t pid) { return static_cast<long>(corvane::testing::residentBytes(pid) / 1024); }

// The proxy's CPU time so far (all its threads, user and system), in microseconds.
double proxyCpuMicroseconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The proxy's CPU time per exchange over a measured run.
struct CpuMeter {
    explicit CpuMeter(pid_t pid) : pid(pid), start(proxyCpuMicroseconds(pid)) {}
    double per(double exchanges) const { return (proxyCpuMicroseconds(pid) - start) / exchanges; }
    pid_t pid;
    double start;
};

std::string postRequest(std::uint16_t port, const std::string& path, const std::string& body) {
    return httpRequest("POST", path,
                       {{"Host", "127.0.0.1:" + std::to_string(port)},
                        {"Content-Type", "application/json"},
                        {"Authorization", std::string("Bearer ") + masterKey}},
                       body);
}

std::string chatRequest(std::uint16_t port, bool stream) {
    std::string body = stream ? R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})"
                              : R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    return postRequest(port, "/v1/chat/completions", body);
}

// The agent conversation of the translation benchmark, answered buffered.
std::string agentBody(int turns) {
    auto body = corvane::bench::agentConversation(turns);
    // The proxy's allow-list holds the route's model "m".
    const std::string named = "\"model\":\"claude-sonnet-4-5\"";
    body.replace(body.find(named), named.size(), "\"model\":\"m\"");
    auto at = body.find("\"stream\":true");
    if (at != std::string::npos) body.replace(at, 13, "\"stream\":false");
    return body;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Sequential requests, milliseconds each: buffered ones share one keep-alive connection;
// each stream gets a connection of its own (the fake provider closes after a stream).
std::vector<double> latencies(std::uint16_t port, bool stream, int count, std::string request = {}) {
    if (request.empty()) request = chatRequest(port, stream);
    std::unique_ptr<RawConnection> shared;
    std::vector<double> result;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (!shared || stream) shared = std::make_unique<RawConnection>(port);
        shared->send(request);
        auto response = shared->readResponse();
        if (!response || response->status != 200)
            throw std::runtime_error("request failed: " + (response ? response->body.substr(0, 300) : "no answer"));
        result.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return result;
}

// The "data:" lines one stream through the proxy relays.
int linesPerStream(std::uint16_t port) {
    RawConnection connection(port);
    connection.send(chatRequest(port, true));
    auto response = connection.readResponse();
    if (!response || response->status != 200) throw std::runtime_error("stream failed");
    int lines = 0;
    for (std::size_t at = 0; (at = response->body.find("data:", at)) != std::string::npos; at += 5)
        if (at == 0 || response->body[at - 1] == '\n') ++lines;
    if (lines == 0) throw std::runtime_error("the stream relayed no line");
    return lines;
}

// Requests answered by the clients together in the time given.
long throughput(std::uint16_t port, int clients, std::chrono::seconds duration) {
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
    return done;
}

constexpr int streamLines = 200;
constexpr int samples = 2000;

void run(FakeUpstream& upstream, Proxy& proxy);
std::uint16_t externalUpstreamPort();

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
    const std::uint16_t external = externalUpstreamPort();
    auto proxy = startProxy(external ? "http://127.0.0.1:" + std::to_string(external) + "/v1" : upstream.baseURL());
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

// The port of a fake provider running on its own (CORVANE_LOAD_UPSTREAM_PORT, e.g. the
// standalone `tests/corvane_fake_upstream`), or 0 for the one in this process.
std::uint16_t externalUpstreamPort() {
    const char* port = std::getenv("CORVANE_LOAD_UPSTREAM_PORT");
    return port && *port ? static_cast<std::uint16_t>(std::stoi(port)) : 0;
}

// CORVANE_LOAD_ONLY=buffered|streamed|concurrent|agent runs one case through the proxy alone, for
// a while, so a profiler attached to the proxy sees that case only ("concurrent" measures
// the direct throughput first, for the ratio).
void runOnly(const std::string& only, std::uint16_t direct, Proxy& proxy) {
    std::printf("proxy pid %d\n", static_cast<int>(proxy.pid));
    std::fflush(stdout);
    CpuMeter cpu(proxy.pid);
    if (only == "buffered") {
        constexpr int count = 30000;
        latencies(proxy.port, false, count);
        std::printf("buffered: proxy CPU %.1f us per exchange\n", cpu.per(count));
    } else if (only == "concurrent") {
        const auto window = std::chrono::seconds(5);
        auto directCount = throughput(direct, 16, window);
        CpuMeter concurrentCpu(proxy.pid);
        auto count = throughput(proxy.port, 16, window);
        std::printf("16 clients: direct %.0f req/s, proxied %.0f req/s, ratio %.2f; proxy CPU %.1f us per exchange\n",
                    static_cast<double>(directCount) / 5.0, static_cast<double>(count) / 5.0,
                    static_cast<double>(count) / static_cast<double>(directCount),
                    concurrentCpu.per(static_cast<double>(count)));
    } else if (only == "streamed") {
        // A provider of its own may send fewer lines than the fake of this run: count them.
        const int lines = linesPerStream(proxy.port);
        constexpr int count = 3000;
        CpuMeter streamCpu(proxy.pid);
        latencies(proxy.port, true, count);
        std::printf("streamed (%d lines): proxy CPU %.2f us per line\n", lines,
                    streamCpu.per(static_cast<double>(count) * lines));
    } else if (only == "agent") {
        constexpr int count = 1000;
        latencies(proxy.port, false, count, postRequest(proxy.port, "/v1/messages", agentBody(180)));
        std::printf("agent: proxy CPU %.2f ms per exchange\n", cpu.per(count) / 1000.0);
    } else {
        throw std::runtime_error("CORVANE_LOAD_ONLY is buffered, streamed, concurrent or agent");
    }
}

void run(FakeUpstream& upstream, Proxy& proxy) {
    const std::uint16_t external = externalUpstreamPort();
    if (const char* only = std::getenv("CORVANE_LOAD_ONLY"); only && *only)
        return runOnly(only, external ? external : upstream.port(), proxy);
    if (external) throw std::runtime_error("CORVANE_LOAD_UPSTREAM_PORT goes with CORVANE_LOAD_ONLY");
    std::uint16_t direct = upstream.port();
    const long startResident = residentKilobytes(proxy.pid);

    latencies(direct, false, 200);
    latencies(proxy.port, false, 200);
    auto directBuffered = latencies(direct, false, samples);
    CpuMeter bufferedCpu(proxy.pid);
    auto proxiedBuffered = latencies(proxy.port, false, samples);
    double bufferedCpuPer = bufferedCpu.per(samples);
    auto directStreamed = latencies(direct, true, samples / 4);
    CpuMeter streamedCpu(proxy.pid);
    auto proxiedStreamed = latencies(proxy.port, true, samples / 4);
    double streamedCpuPerLine = streamedCpu.per(static_cast<double>(samples / 4) * streamLines);

    std::printf("buffered: direct median %.3f ms p99 %.3f ms; proxied median %.3f ms p99 %.3f ms\n",
                percentile(directBuffered, 0.5), percentile(directBuffered, 0.99), percentile(proxiedBuffered, 0.5),
                percentile(proxiedBuffered, 0.99));
    std::printf("buffered added latency: median %.3f ms, p99 %.3f ms; proxy CPU %.1f us per exchange\n",
                percentile(proxiedBuffered, 0.5) - percentile(directBuffered, 0.5),
                percentile(proxiedBuffered, 0.99) - percentile(directBuffered, 0.99), bufferedCpuPer);
    std::printf("streamed (%d lines): direct median %.3f ms; proxied median %.3f ms p99 %.3f ms\n", streamLines,
                percentile(directStreamed, 0.5), percentile(proxiedStreamed, 0.5), percentile(proxiedStreamed, 0.99));
    std::printf("streamed added latency per line: median %.4f ms, p99 %.4f ms; proxy CPU %.2f us per line\n",
                (percentile(proxiedStreamed, 0.5) - percentile(directStreamed, 0.5)) / streamLines,
                (percentile(proxiedStreamed, 0.99) - percentile(directStreamed, 0.99)) / streamLines,
                streamedCpuPerLine);

    const auto window = std::chrono::seconds(3);
    auto directCount = throughput(direct, 16, window);
    CpuMeter concurrentCpu(proxy.pid);
    auto proxiedCount = throughput(proxy.port, 16, window);
    double concurrentCpuPer = concurrentCpu.per(static_cast<double>(proxiedCount));
    double directRate = static_cast<double>(directCount) / static_cast<double>(window.count());
    double proxiedRate = static_cast<double>(proxiedCount) / static_cast<double>(window.count());
    std::printf("throughput (16 clients, buffered): direct %.0f req/s, proxied %.0f req/s, ratio %.2f; "
                "proxy CPU %.1f us per exchange\n",
                directRate, proxiedRate, proxiedRate / directRate, concurrentCpuPer);

    // The agent conversation on "/v1/messages" (translated for the provider); directly, the
    // same bytes go to the provider's chat route, which answers alike.
    const std::string agent = agentBody(180);
    constexpr int agentSamples = 100;
    latencies(proxy.port, false, 5, postRequest(proxy.port, "/v1/messages", agent));
    auto directAgent = latencies(direct, false, agentSamples, postRequest(direct, "/v1/chat/completions", agent));
    CpuMeter agentCpu(proxy.pid);
    auto proxiedAgent = latencies(proxy.port, false, agentSamples, postRequest(proxy.port, "/v1/messages", agent));
    double agentCpuPer = agentCpu.per(agentSamples);
    std::printf("agent conversation (%.0f KB, /v1/messages translated): direct median %.3f ms; proxied median "
                "%.3f ms p99 %.3f ms; added median %.3f ms, p99 %.3f ms; proxy CPU %.2f ms per exchange\n",
                static_cast<double>(agent.size()) / 1024.0, percentile(directAgent, 0.5),
                percentile(proxiedAgent, 0.5), percentile(proxiedAgent, 0.99),
                percentile(proxiedAgent, 0.5) - percentile(directAgent, 0.5),
                percentile(proxiedAgent, 0.99) - percentile(directAgent, 0.99), agentCpuPer / 1000.0);

    // One 7 MB request: the rise of the proxy's peak resident memory, and where it settles.
    const std::string large = agentBody(1980);
    corvane::testing::resetPeakResidentBytes(proxy.pid);
    long beforeLarge = residentKilobytes(proxy.pid);
    latencies(proxy.port, false, 1, postRequest(proxy.port, "/v1/messages", large));
    long peakLarge = static_cast<long>(corvane::testing::peakResidentBytes(proxy.pid) / 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long afterLarge = residentKilobytes(proxy.pid);
    std::printf("one %.1f MB request: peak resident rose by %.1f MB (%.1f times the body); resident %.1f MB "
                "at the start of the run, %.1f MB before, %.1f MB after\n",
                static_cast<double>(large.size()) / 1048576.0, static_cast<double>(peakLarge - beforeLarge) / 1024.0,
                static_cast<double>(peakLarge - beforeLarge) * 1024.0 / static_cast<double>(large.size()),
                static_cast<double>(startResident) / 1024.0, static_cast<double>(beforeLarge) / 1024.0,
                static_cast<double>(afterLarge) / 1024.0);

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
