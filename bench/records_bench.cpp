// Journal costs: one append (lock, size check, write), reading a large journal back for
// one session's summary, and the commands that read it whole (telemetry, sessions list).
#include "cli/command.hpp"
#include "cli/commands/sessions/sessions_support.hpp"
#include "cli/commands/telemetry_command.hpp"
#include "core/contract/session_payloads.hpp"
#include "core/records/session_report_store.hpp"
#include "large_journal.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

void BM_AppendOneEvent(benchmark::State& state) {
    const auto folder = makeTemporaryFolder();
    const auto journal = folder / "session-report.jsonl";
    const auto event = typicalEvent("0f8fad5b-d9cb-469f-a165-70867728950e");
    for (auto _ : state) SessionReportStore::append(event, journal);
    fs::remove_all(folder);
}
BENCHMARK(BM_AppendOneEvent)->Unit(benchmark::kMicrosecond);

// One session's summary: stream the journal, keep only that session's events.
void BM_SessionSummaryOf50000Events(benchmark::State& state) {
    LargeJournal large;
    std::int64_t requests = 0;
    for (auto _ : state) {
        std::vector<SessionReportEvent> mine;
        SessionReportStore::forEachEvent(large.journal, [&](SessionReportEvent&& event) {
            if (event.sessionID == large.wanted) mine.push_back(std::move(event));
        });
        requests = SessionSummaryPayload::build(mine).at(0).requestCount;
        benchmark::DoNotOptimize(requests);
    }
    state.counters["sessionRequests"] = static_cast<double>(requests);
}
BENCHMARK(BM_SessionSummaryOf50000Events)->Unit(benchmark::kMillisecond);

// Every session's summary: all events held in memory at once.
void BM_AllSummariesOf50000Events(benchmark::State& state) {
    LargeJournal large;
    std::size_t sessions = 0;
    for (auto _ : state) {
        const auto events = SessionReportStore::readEvents(large.journal);
        sessions = SessionSummaryPayload::build(events).size();
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_AllSummariesOf50000Events)->Unit(benchmark::kMillisecond);

// `corvane telemetry` less process start: stream the journal, select, aggregate, write the line.
void BM_TelemetryReportOf100000Events(benchmark::State& state) {
    LargeJournal huge(100000, 20);  // 5,000 events of the session
    const auto attribution = *RequestAttribution::validated("wayloft", huge.wanted, std::nullopt);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto line = cli::telemetryReportLine(cli::telemetryReport(huge.journal, attribution, dates::now()));
        bytes = line.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["reportBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TelemetryReportOf100000Events)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// `corvane sessions list` less printing: every event held, one summary per session.
void BM_SessionsListOf100000Events(benchmark::State& state) {
    LargeJournal huge(100000, 20);  // 5,000 events of the session
    std::ostringstream out, err;
    std::istringstream in;
    cli::CommandContext context(out, err, in);
    std::size_t sessions = 0;
    for (auto _ : state) {
        sessions = SessionSummaryPayload::build(cli::recordedEvents(context)).size();
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_SessionsListOf100000Events)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Decoding one journal line, the unit cost of every reader.
void BM_DecodeOneEventLine(benchmark::State& state) {
    const auto line = typicalEvent("0f8fad5b-d9cb-469f-a165-70867728950e").encodedLine();
    for (auto _ : state) benchmark::DoNotOptimize(SessionReportEvent::decodeLine(line));
}
BENCHMARK(BM_DecodeOneEventLine);

}  // namespace
