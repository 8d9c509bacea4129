/*
 * Tests SessionStats, which counts requests, tokens, models, latency and cache use in memory and,
 * when given a journal path, writes each record as an event through SessionReportStore.
 * recordAsync counts at once on the calling thread and leaves the journal write to a writer queue
 * that keeps counting order. recordNow writes only when that queue is empty and the journal lock
 * is free, and resetAsync queues its journal work in the same line. The cases check snapshot
 * arithmetic, event attribution, ordering around resets, a blocked or held journal, re-entrant
 * calls and destruction.
 */
#include "core/records/session_stats.hpp"

#include "core/records/session_report_store.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// ownSession is the session id SessionStats is built with; clientSession is the id carried by
// request attributions.
const std::string ownSession = "5A1D8E9C-2B7F-4E3A-9C6D-1F0E2D3C4B5A";
const std::string clientSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each record adds 3 prompt and 4 completion tokens, with seconds as its latency.
RequestRecord recordOf(double seconds, const std::string& model = "m") {
    RequestRecord r;
    r.timestamp = dates::now();
    r.model = model;
    r.promptTokens = 3;
    r.completionTokens = 4;
    r.durationSeconds = seconds;
    r.path = "/v1/chat/completions";
    return r;
}

class SessionStatsTest : public ::testing::Test {
protected:
    testing::TempHome home;
    fs::path journal = SessionReportStore::defaultURL();
};

TEST_F(SessionStatsTest, FreshSnapshotIsEmpty) {
    // Before anything is counted, average latency and cache hit rate are empty optionals rather
    // than zero.
    SessionStats stats(journal, "cli", ownSession);
    const auto s = stats.snapshot();
    EXPECT_EQ(s.totalRequests, 0);
    EXPECT_EQ(s.totalTokens, 0);
    EXPECT_FALSE(s.avgLatencyMs);
    EXPECT_FALSE(s.cacheHitRate);
    EXPECT_FALSE(s.cacheAccountingAvailable);
    EXPECT_TRUE(s.modelDistribution.empty());
    EXPECT_GE(s.uptimeSeconds, 0);
}

TEST_F(SessionStatsTest, LatencyRoundsHalvesAwayFromZeroAndAverageDropsTheRemainder) {
    struct Case {
        std::vector<double> seconds;
        std::int64_t average;
    };
    // roundedMilliseconds turns 1.2345 s into 1235 and 0.0005 s into 1, so the first average is
    // (1235 + 1) / 2 = 618. In the second case, 3 + 3 + 4 = 10 and 10 / 3 gives 3, dropping the
    // remainder.
    for (const auto& c : {Case{{1.2345, 0.0005}, 618}, Case{{0.003, 0.003, 0.004}, 3}}) {
        SessionStats stats(std::nullopt, "cli", ownSession);
        for (double s : c.seconds) stats.record(recordOf(s));
        EXPECT_EQ(stats.snapshot().avgLatencyMs, c.average);
    }
    EXPECT_EQ(roundedMilliseconds(1.2345), 1235);
    EXPECT_EQ(roundedMilliseconds(0.0005), 1);
    EXPECT_EQ(roundedMilliseconds(-0.0005), -1);
    // NaN seconds count as 0 milliseconds.
    EXPECT_EQ(roundedMilliseconds(std::nan("")), 0);
}

TEST_F(SessionStatsTest, CountsTokensModelsAndCache) {
    SessionStats stats(std::nullopt, "cli", ownSession);
    auto withCache = recordOf(0.1, "a");
    withCache.promptCacheHitTokens = 100;
    withCache.promptCacheMissTokens = 300;
    stats.record(withCache);
    stats.record(recordOf(0.1, "b"));
    // This overload takes the latency in milliseconds directly, as the average below shows.
    stats.record("a", 10, 20, 1500);
    const auto s = stats.snapshot();
    EXPECT_EQ(s.totalRequests, 3);
    EXPECT_EQ(s.totalPromptTokens, 16);
    EXPECT_EQ(s.totalCompletionTokens, 28);
    EXPECT_EQ(s.totalTokens, 44);
    EXPECT_EQ(s.modelDistribution, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}}));
    // Prompt tokens are 3 + 3 + 10 = 16 and completion tokens 4 + 4 + 20 = 28. Latency averages
    // (100 + 100 + 1500) / 3 = 566.
    EXPECT_EQ(s.avgLatencyMs, (100 + 100 + 1500) / 3);
    // Hit rate is hit tokens over hit plus miss: 100 / (100 + 300) = 0.25.
    EXPECT_EQ(s.cacheHitRate, 0.25);
    EXPECT_TRUE(s.cacheAccountingAvailable);
    // With no journal path, counting works and nothing touches the disk.
    EXPECT_FALSE(fs::exists(journal)) << "no journal location, nothing written";

    SessionStats writesOnly(std::nullopt, "cli", ownSession);
    auto write = recordOf(0.1);
    write.promptCacheWriteTokens = 50;
    writesOnly.record(write);
    // Cache-write tokens alone mark cache accounting as available but give no hit rate.
    EXPECT_FALSE(writesOnly.snapshot().cacheHitRate);
    EXPECT_TRUE(writesOnly.snapshot().cacheAccountingAvailable);
}

TEST_F(SessionStatsTest, EventsCarryTheRequestsAttributionOrTheProxysOwn) {
    SessionStats stats(journal, "cli", ownSession);
    const auto attributed = recordOf(0.2, "attributed");
    const auto plain = recordOf(0.3, "plain");
    // An explicit attribution sets source, session and role. Without one, the event carries the
    // proxy's own "cli" source and session and no role. An attribution bound to the thread by a
    // Scope is used when none is passed.
    stats.record(attributed, RequestAttribution{"wayloft", clientSession, "navigator"});
    stats.record(plain);
    {
        RequestAttributionContext::Scope bound(RequestAttribution{"fernhold", clientSession, "lead"});
        stats.record(recordOf(0.1, "bound"));
    }
    const auto events = SessionReportStore::readEvents(journal);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].source, "wayloft");
    EXPECT_EQ(events[0].sessionID, clientSession);
    EXPECT_EQ(events[0].role, "navigator");
    EXPECT_EQ(events[0].schemaVersion, 2);
    EXPECT_EQ(events[0].record.model, "attributed");
    EXPECT_EQ(events[1].source, "cli");
    EXPECT_EQ(events[1].sessionID, ownSession);
    EXPECT_EQ(events[1].role, std::nullopt);
    EXPECT_EQ(events[2].source, "fernhold");
    EXPECT_EQ(events[2].role, "lead");
    EXPECT_NE(events[0].id, events[1].id);
}

TEST_F(SessionStatsTest, AsyncRecordsAreWrittenInCountingOrderOffTheCallingThread) {
    SessionStats stats(journal, "cli", ownSession);
    constexpr int count = 200;
    std::atomic<int> finished{0};
    std::promise<void> all;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ranOnCaller{false};
    for (int i = 0; i < count; ++i) {
        // The completion runs after the record's journal write; each one bumps finished, and the
        // last fulfils all.
        stats.recordAsync(recordOf(0.001, "m" + std::to_string(i)), std::nullopt, [&] {
            if (std::this_thread::get_id() == caller) ranOnCaller = true;
            if (++finished == count) all.set_value();
        });
    }
    // All 200 are counted before any write is awaited.
    EXPECT_EQ(stats.snapshot().totalRequests, count) << "counted at once";
    all.get_future().wait();
    EXPECT_FALSE(ranOnCaller);
    const auto events = SessionReportStore::readEvents(journal);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
    // Completions ran off the calling thread, and the journal holds the records in the order they
    // were counted.
    for (int i = 0; i < count; ++i) EXPECT_EQ(events[i].record.model, "m" + std::to_string(i));
}

TEST_F(SessionStatsTest, RecordNowWritesOnlyWhenTheJournalIsFreeAndNothingIsQueued) {
    SessionStats stats(journal, "cli", ownSession);
    auto first = recordOf(0.1);
    // With the lock free and nothing queued, recordNow counts and writes before returning true.
    ASSERT_TRUE(stats.recordNow(first, std::nullopt));
    EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 1u) << "written before returning";

    // Another writer holds the journal lock: nothing is counted or written, nothing waits.
    const int other = ::open(SessionReportStore::lockURL(journal).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto second = recordOf(0.2, "second");
    // Another descriptor holds the lock exclusively, so recordNow gives up at once, returns false
    // and neither counts nor writes.
    EXPECT_FALSE(stats.recordNow(second, std::nullopt));
    EXPECT_EQ(second.model, "second") << "the record is left to the caller";
    EXPECT_EQ(stats.snapshot().totalRequests, 1);
    ::close(other);

    // Work queued for the writer goes first: the journal keeps the counting order.
    std::promise<void> release;
    auto held = release.get_future().share();
    // The held resetAsync blocks the writer until release, so the next recordAsync waits in the
    // queue.
    stats.resetAsync(false, [held] { held.wait(); });
    stats.recordAsync(recordOf(0.3, "queued"), std::nullopt);
    auto third = recordOf(0.4, "later");
    // Queued work makes recordNow refuse, so the caller falls back to recordAsync and "later"
    // lands after "queued".
    EXPECT_FALSE(stats.recordNow(third, std::nullopt));
    stats.recordAsync(third, std::nullopt);
    release.set_value();
    stats.waitForJournal();
    auto after = recordOf(0.5, "free again");
    EXPECT_TRUE(stats.recordNow(after, std::nullopt));

    const auto events = SessionReportStore::readEvents(journal);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].record.model, "queued");
    EXPECT_EQ(events[2].record.model, "later");
    EXPECT_EQ(events[3].record.model, "free again");
    // The reset cleared the counters at the time it was called, and only "queued", "later" and
    // "free again" came after it.
    EXPECT_EQ(stats.snapshot().totalRequests, 3) << "counted since the reset that held the writer";

    SessionStats countingOnly(std::nullopt, "cli", ownSession);
    auto counted = recordOf(0.1);
    // Without a journal, recordNow only counts and always succeeds here.
    EXPECT_TRUE(countingOnly.recordNow(counted, std::nullopt));
    EXPECT_EQ(countingOnly.snapshot().totalRequests, 1);
}

TEST_F(SessionStatsTest, ThreadsRecordingAtOnceLoseNothing) {
    SessionStats stats(journal, "cli", ownSession);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) stats.recordAsync(recordOf(0.01), std::nullopt);
        });
    }
    for (auto& thread : threads) thread.join();
    stats.waitForJournal();
    // Four threads of 50 records each: 200 counted and 200 written.
    EXPECT_EQ(stats.snapshot().totalRequests, 200);
    EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 200u);
}

TEST_F(SessionStatsTest, TwoProxiesSharingOneJournalLeaveOnlyWholeLines) {
    // Each child plays one proxy: its own statistics, several request threads at once.
    constexpr int proxies = 2, threadsEach = 4, recordsEach = 40;
    const auto statuses = testing::runInChildren(proxies, [&](int p) {
        // Each child is a separate SessionStats, so the two share only the journal and its lock
        // file.
        SessionStats stats(journal, "cli", p == 0 ? ownSession : "6B2E0C9E-7F5C-4C59-9B43-3B4B5F0C2E11");
        std::vector<std::thread> threads;
        for (int t = 0; t < threadsEach; ++t) {
            threads.emplace_back([&, t] {
                const RequestAttribution attribution{"wayloft", clientSession, t % 2 ? "lead" : "navigator"};
                for (int i = 0; i < recordsEach; ++i) {
                    // Every record with i % 3 nonzero carries the attribution; model lengths vary
                    // so torn or interleaved lines would fail to decode.
                    stats.recordAsync(recordOf(0.01, std::string(1 + (i * 131 + t * 17) % 2000, 'a' + t)),
                                      i % 3 ? std::optional(attribution) : std::nullopt);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(statuses, std::vector<int>(proxies, 0));
    std::ifstream in(journal, std::ios::binary);
    std::string line;
    std::set<std::string> ids;
    std::size_t attributed = 0;
    while (std::getline(in, line)) {
        const auto event = SessionReportEvent::decodeLine(line);
        ASSERT_TRUE(event) << line.substr(0, 80);
        ids.insert(event->id.upper());
        if (event->source == "wayloft") ++attributed;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(proxies * threadsEach * recordsEach));
    std::size_t expectedAttributed = 0;
    for (int i = 0; i < recordsEach; ++i) expectedAttributed += i % 3 ? 1 : 0;
    // For i from 0 to 39, 26 values have i % 3 nonzero, so 26 × 2 × 4 = 208 events are attributed.
    EXPECT_EQ(attributed, expectedAttributed * proxies * threadsEach);
}

TEST_F(SessionStatsTest, ResetKeepsOrClearsTheJournal) {
    SessionStats stats(journal, "cli", ownSession);
    stats.record(recordOf(0.5));
    // One extra event goes straight into an archive beside the journal.
    SessionReportStore::append(SessionReportEvent{Uuid::random(), 2, "mcp", "x", std::nullopt, recordOf(1)},
                               SessionReportStore::freshArchiveURL(journal));
    stats.reset(false);
    EXPECT_EQ(stats.snapshot().totalRequests, 0);
    EXPECT_FALSE(stats.snapshot().avgLatencyMs);
    // reset(false) clears the counters but keeps the journal event and the archived one.
    EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 2u);
    stats.record(recordOf(0.5));
    // reset(true) also deletes the journal and every archive.
    stats.reset(true);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty());
    EXPECT_EQ(stats.snapshot().totalRequests, 0);
}

TEST_F(SessionStatsTest, RecordsQueuedAroundAResetLandOnTheirSideOfIt) {
    SessionStats stats(journal, "cli", ownSession);
    // Hold the writer so that everything below queues up behind it.
    std::promise<void> release;
    auto held = release.get_future().share();
    stats.resetAsync(false, [held] { held.wait(); });
    stats.recordAsync(recordOf(0.1), std::nullopt);
    stats.recordAsync(recordOf(0.2), std::nullopt);
    // This reset runs after the first two queued writes, so it deletes them; only the two records
    // queued after it survive.
    stats.resetAsync(true);
    stats.recordAsync(recordOf(0.3), std::nullopt);
    stats.recordAsync(recordOf(0.4), std::nullopt);
    release.set_value();
    stats.waitForJournal();
    const auto events = SessionReportStore::readEvents(journal);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].record.durationSeconds, 0.3);
    EXPECT_EQ(events[1].record.durationSeconds, 0.4);
    // Counters were cleared when resetAsync(true) was called, leaving the two later records.
    EXPECT_EQ(stats.snapshot().totalRequests, 2);
}

TEST_F(SessionStatsTest, UnwritableJournalChangesNothingAndRaisesNothing) {
    // A regular file where the journal's folder should be: every append fails.
    const auto blocked = home.root() / "blocked";
    // A regular file where the journal's folder should be makes every append fail.
    std::ofstream(blocked) << "x";
    SessionStats stats(blocked / "session-report.jsonl", "cli", ownSession);
    EXPECT_NO_THROW(stats.record(recordOf(0.25)));
    EXPECT_NO_THROW(stats.record("m", 1, 2, 3));
    // Failed writes are swallowed and counting goes on: prompt tokens are 3 + 1 = 4.
    EXPECT_EQ(stats.snapshot().totalRequests, 2);
    EXPECT_EQ(stats.snapshot().totalPromptTokens, 4);
}

TEST_F(SessionStatsTest, SynchronousRecordFromACompletionDoesNotDeadlock) {
    auto stats = std::make_shared<SessionStats>(journal, "cli", ownSession);
    std::promise<void> done;
    // The completion runs on the writer side and calls the synchronous record; both events must
    // still reach the journal.
    stats->recordAsync(recordOf(0.1, "outer"), std::nullopt, [&] {
        stats->record(recordOf(0.1, "inner"));
        done.set_value();
    });
    done.get_future().wait();
    stats->waitForJournal();
    EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 2u);
}

TEST_F(SessionStatsTest, DestructionWaitsForQueuedWrites) {
    {
        SessionStats stats(journal, "cli", ownSession);
        // The object is destroyed with writes still queued.
        for (int i = 0; i < 50; ++i) stats.recordAsync(recordOf(0.01), std::nullopt);
    }
    // Destruction finished all 50 queued writes before returning.
    EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 50u);
}

}  // namespace
}  // namespace corvane
