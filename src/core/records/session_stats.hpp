#pragma once
// The running tally of one proxy instance, and that instance's one writer of the
// session journal.
//
// Counting happens at once under a mutex; journal appends run on a worker thread
// of this object, one at a time and in the order the records were counted, so an
// event-loop thread never waits for the journal lock or the disk:
//
//   stats->recordAsync(record, attribution, [..] { /* on the worker: post back to your executor */ });
//
// When nothing is queued and nobody holds the journal lock, recordNow() appends on the
// calling thread instead, which spares the two thread hops; it never waits for a lock.
//
// The synchronous forms return after the append has finished (for commands and tests).
// A journal failure is swallowed: it never reaches the caller and never undoes a count.
#include "core/records/record_loss_warning.hpp"
#include "core/platform/serial_queue.hpp"
#include "core/records/request_attribution.hpp"
#include "core/records/request_record.hpp"
#include "core/records/session_report_event.hpp"
#include "core/records/session_report_store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class SessionStats {
public:
    struct Snapshot {
        std::int64_t totalRequests = 0;
        std::int64_t totalPromptTokens = 0;
        std::int64_t totalCompletionTokens = 0;
        std::int64_t totalTokens = 0;
        std::map<std::string, std::int64_t> modelDistribution;
        std::optional<std::int64_t> avgLatencyMs;
        std::int64_t uptimeSeconds = 0;
        std::int64_t totalPromptCacheHitTokens = 0;
        std::int64_t totalPromptCacheMissTokens = 0;
        std::int64_t totalPromptCacheWriteTokens = 0;
        std::optional<double> cacheHitRate;
        bool cacheAccountingAvailable = false;

        bool operator==(const Snapshot&) const = default;
    };

    // No journal location: records are counted and nothing is written.
    SessionStats(std::optional<std::filesystem::path> sessionReportURL, std::string sessionSource,
                 std::string sessionID);
    // Waits for the journal writes already queued.
    ~SessionStats();
    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    // Counts the record, then queues its journal event. The event is attributed to
    // `attribution` when there is one, otherwise to this instance's source and session.
    // `done` (optional) runs on the worker thread once the append is over; it must not block long.
    void recordAsync(RequestRecord record, std::optional<RequestAttribution> attribution,
                     std::function<void()> done = {});
    // Counts and appends on this thread if the journal is free this instant (true; `record`
    // has been taken). False leaves everything as it was: use recordAsync() then.
    bool recordNow(RequestRecord& record, const std::optional<RequestAttribution>& attribution);
    // Synchronous: returns after the append. This form takes the attribution bound on the
    // calling thread (RequestAttributionContext::current()).
    void record(const RequestRecord& record);
    void record(const RequestRecord& record, const std::optional<RequestAttribution>& attribution);
    // A minimal record: now, the given model and tokens, durationMs / 1000 seconds,
    // empty path, not streamed, nothing else.
    void record(const std::string& model, std::int64_t promptTokens, std::int64_t completionTokens,
                std::int64_t durationMs);

    // Clears the counters and restarts the uptime; with clearReportStore the journal and its
    // archives are removed too (queued behind earlier appends; a failure is ignored).
    void resetAsync(bool clearReportStore, std::function<void()> done = {});
    void reset(bool clearReportStore);

    Snapshot snapshot() const;
    // Blocks until every journal write queued so far has finished.
    void waitForJournal();

    const std::optional<std::filesystem::path>& sessionReportURL() const { return sessionReportURL_; }
    const std::string& sessionSource() const { return sessionSource_; }
    const std::string& sessionID() const { return sessionID_; }

private:
    // Events queued together for one append; completions run after it.
    struct JournalBatch {
        std::vector<SessionReportEvent> events;
        std::vector<std::function<void()>> completions;
    };
    void count(const RequestRecord& record);
    SessionReportEvent makeEvent(RequestRecord record, const std::optional<RequestAttribution>& attribution) const;
    void journalJobDone();
    void writeBatch(const std::shared_ptr<JournalBatch>& batch);
    void runOrWait(const std::function<void(std::function<void()>)>& start);
    // The append failed: the events are lost, and the first loss is told.
    void journalFailed(const std::exception_ptr& failure, std::uint64_t lost = 1);

    const std::optional<std::filesystem::path> sessionReportURL_;
    const std::string sessionSource_;
    const std::string sessionID_;

    mutable std::mutex mutex_;
    std::int64_t requests_ = 0;
    std::int64_t promptTokens_ = 0;
    std::int64_t completionTokens_ = 0;
    std::int64_t latencySum_ = 0;
    std::map<std::string, std::int64_t> modelCounts_;
    dates::TimePoint startTime_;
    std::int64_t promptCacheHitTokens_ = 0;
    std::int64_t promptCacheMissTokens_ = 0;
    std::int64_t promptCacheWriteTokens_ = 0;
    std::shared_ptr<JournalBatch> openBatch_;  // under mutex_
    int journalJobs_ = 0;  // batches and resets queued or running, under mutex_
    // Whoever appends holds appenderMutex_: the journal thread, or a recordNow() caller.
    std::mutex appenderMutex_;
    std::unique_ptr<SessionReportStore::Appender> appender_;
    RecordLossWarning journalLoss_{"usage records not saved"};

    // Last member: destroyed first, so queued writes finish while the rest is still alive.
    SerialQueue journalQueue_;
};

// Whole milliseconds of a duration in seconds, halves rounded away from zero;
// non-finite values count as 0 and the result is kept within the 64-bit range.
std::int64_t roundedMilliseconds(double seconds);

}  // namespace corvane
