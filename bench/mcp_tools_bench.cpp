// The MCP usage and log tools as one call runs them (less the JSON-RPC framing): the
// attributed session's statistics and the recorded-session list over a 50,000-event journal,
// and the last 1000 lines of a 100 MB shared proxy log.
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/usage_tools.hpp"
#include "core/records/session_stats.hpp"
#include "large_journal.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::cli::mcp;

struct ToolBench {
    SessionDefaults defaults;
    ProxyState state{"bench", std::make_shared<SessionStats>(std::nullopt, "mcp", "bench")};
    LifecycleGate gate;

    ToolResult call(ToolHandler handler, std::string_view tool, const boost::json::object* arguments = nullptr) {
        return handler(ToolCallContext{tool, arguments, defaults, state, gate}).settle();
    }
};

void BM_AttributedSessionStatsOf50000Events(benchmark::State& state) {
    LargeJournal large;  // 5,000 events of the session
    ::setenv("WLFT_SESSION_ID", large.wanted.c_str(), 1);
    ToolBench bench;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto result = bench.call(sessionStatsTool, "get_session_stats");
        bytes = result.texts.at(0).size();
        benchmark::DoNotOptimize(bytes);
    }
    ::unsetenv("WLFT_SESSION_ID");
    state.counters["envelopeBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AttributedSessionStatsOf50000Events)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every event but one in ten is a session of its own: about 45,000 summaries in the answer.
void BM_SessionHistoryListOf50000Events(benchmark::State& state) {
    LargeJournal large;
    ToolBench bench;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto result = bench.call(sessionHistoryTool, "get_session_history");
        bytes = result.texts.at(0).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["envelopeBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionHistoryListOf50000Events)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProxyLogsTailOf100MBLog(benchmark::State& state) {
    const auto folder = makeTemporaryFolder();
    const auto log = folder / "proxy.log";
    {
        const std::string line =
            "2026-03-01T10:00:00Z POST /v1/chat/completions Authorization: Bearer sk-live-0123456789abcdef "
            "model=anthropic/claude-sonnet-4 status=200 duration=4.2s bytes=18234 stream=true\n";
        std::string block;
        while (block.size() < (1u << 20)) block += line;
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int i = 0; i < 100; ++i) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        }
        ::close(fd);
    }
    ::setenv("CORVANE_PROXY_LOG", log.c_str(), 1);
    ToolBench bench;
    const boost::json::object arguments{{"lines", 1000}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto result = bench.call(proxyLogsTool, "proxy_logs", &arguments);
        bytes = result.texts.at(1).size();
        benchmark::DoNotOptimize(bytes);
    }
    ::unsetenv("CORVANE_PROXY_LOG");
    fs::remove_all(folder);
    state.counters["textBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProxyLogsTailOf100MBLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
