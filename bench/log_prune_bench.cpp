// The input/output log's expiry prune: CPU time and peak memory per MB of log, and a log past the
// old 2 GiB read limit, pruned in bounded memory. Every log here has every other record expired.
#include "core/records/input_output_log_store.hpp"
#include "large_journal.hpp"
#include "support/resident_memory.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

const std::string key(32, '\x42');

constexpr double bytesPerMB = 1024.0 * 1024.0;

// Times `operation` alone and returns what it added to the resident set at its peak, in MB.
template <typename Operation>
double timedPeakMB(benchmark::State& state, Operation&& operation) {
    state.PauseTiming();
    // What an operation adds to the peak is then its peak less the resident set before.
    testing::resetPeakResidentBytes();
    const double before = static_cast<double>(testing::residentBytes()) / bytesPerMB;
    state.ResumeTiming();
    operation();
    state.PauseTiming();
    const double peak = static_cast<double>(testing::peakResidentBytes()) / bytesPerMB - before;
    state.ResumeTiming();
    return peak;
}

// A log of `records` records of `bodyBytes` each, every other one expired at the time of the prune.
struct PruneFixture {
    fs::path folder = makeTemporaryFolder();
    fs::path original = folder / "original.jsonl.enc";
    fs::path log = folder / "records.jsonl.enc";
    dates::TimePoint now = dates::now();
    std::size_t records;

    PruneFixture(std::size_t records, std::size_t bodyBytes) : records(records) {
        InputOutputLogStore store(original, key);
        for (std::size_t index = 0; index < records; ++index) {
            InputOutputLogRecord record;
            record.id = Uuid::random();
            record.timestamp = now - std::chrono::hours(2);
            record.retentionExpiresAt = now + (index % 2 ? std::chrono::hours(1) : -std::chrono::hours(1));
            record.source = "cli";
            record.path = "/v1/messages";
            record.model = "model-" + std::to_string(index);
            if (index % 20 == 1) record.sessionID = "asked";
            record.provider = "openrouter";
            record.output = InputOutputLogContent::utf8(std::string(bodyBytes, static_cast<char>('a' + index % 26)));
            store.append(record);
        }
    }
    ~PruneFixture() { fs::remove_all(folder); }
    double megabytes() const { return static_cast<double>(fs::file_size(original)) / (1024.0 * 1024.0); }

    // One timed prune of a fresh copy of the log; returns what it added to the resident set, in MB.
    double prune(benchmark::State& state) const {
        state.PauseTiming();
        fs::copy_file(original, log, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        return timedPeakMB(state, [&] { InputOutputLogStore(log, key).pruneExpired(now, false); });
    }
};

// One prune of a log of 64 MB of bodies (about 85 MB of lines); the argument is the size of one
// record's body in KB.
void BM_LogPrune(benchmark::State& state) {
    const auto bodyBytes = static_cast<std::size_t>(state.range(0)) * 1024;
    PruneFixture fixture((std::size_t{64} << 20) / bodyBytes, bodyBytes);
    double peak = 0;
    for (auto _ : state) peak = std::max(peak, fixture.prune(state));
    state.counters["logMB"] = fixture.megabytes();
    state.counters["peakMB"] = peak;
}
BENCHMARK(BM_LogPrune)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// What one history call with logs reads: the records of one session (one in twenty, none expired)
// of the same logs, strictly, as the MCP tool read them before; now it no longer prunes first.
void BM_LogReadOneSession(benchmark::State& state) {
    const auto bodyBytes = static_cast<std::size_t>(state.range(0)) * 1024;
    PruneFixture fixture((std::size_t{64} << 20) / bodyBytes, bodyBytes);
    InputOutputLogStore store(fixture.original, key);
    double peak = 0;
    std::size_t found = 0;
    for (auto _ : state) peak = std::max(peak, timedPeakMB(state, [&] { found = store.readRecords("asked").size(); }));
    state.counters["logMB"] = fixture.megabytes();
    state.counters["peakMB"] = peak;
    state.counters["records"] = static_cast<double>(found);
}
BENCHMARK(BM_LogReadOneSession)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A log of about 2.3 GB in records of 16 MB (lines of about 21 MB), as large as no read of the
// whole file could take: the prune keeps the records still due, and its memory stays within a few
// lines. Run alone: `corvane_bench --benchmark_filter=OverTwoGiB` (about 6 GB of temporary files).
void BM_LogPruneOverTwoGiB(benchmark::State& state) {
    constexpr std::size_t bodyBytes = std::size_t{16} << 20;
    constexpr double boundMB = 256;
    PruneFixture fixture(110, bodyBytes);
    double peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, fixture.prune(state));
        state.PauseTiming();
        std::size_t kept = 0;
        const auto scan = InputOutputLogStore(fixture.log, key).forEachRecord({}, [&](InputOutputLogRecord&& record) {
            kept += record.retentionExpiresAt > fixture.now ? 1 : 0;
            return true;
        });
        if (kept != fixture.records / 2 || scan.openedLines != kept || scan.damagedLines != 0) {
            state.SkipWithError("the prune did not keep exactly the records still due");
        }
        state.ResumeTiming();
    }
    state.counters["logMB"] = fixture.megabytes();
    state.counters["peakMB"] = peak;
    if (peak > boundMB) state.SkipWithError("the prune held more than 256 MB");
}
BENCHMARK(BM_LogPruneOverTwoGiB)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
