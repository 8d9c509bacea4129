/*
 * Keeps the usage counters of one proxy instance and passes each counted record to the session
 * journal through a serial worker queue. Every record is counted first, under mutex_. recordAsync
 * then gathers events into an open JournalBatch, which writeBatch appends on the worker. recordNow
 * may instead append on the calling thread when no journal job is pending and the appender is
 * free. journalJobs_ counts queued batches and resets so that recordNow never overtakes them, and
 * appenderMutex_ guards appender_ for whichever thread writes. Journal failures go to journalLoss_
 * and are swallowed, so a count never depends on the disk.
 */
#include "core/format/error_text.hpp"
#include "core/records/session_stats.hpp"

#include "core/records/session_report_store.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

namespace corvane {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Counters saturate instead of wrapping; nothing real comes near the range.
void add(std::int64_t& total, std::int64_t amount) {
    // The builtin stores the wrapped sum and reports overflow, and the wrapped value is then
    // replaced: total = int64Max - 1 plus 5 gives int64Max, while a negative overflow gives
    // int64Min.
    if (__builtin_add_overflow(total, amount, &total)) total = amount > 0 ? int64Max : int64Min;
}

// Only the reset job queued by resetAsync calls this, so a failing journal store cannot stop a
// reset.
void resetQuietly(const std::filesystem::path& journal) {
    try {
        SessionReportStore::reset(journal);
    } catch (...) {
        // Counters are cleared all the same.
    }
}

constexpr std::string_view journalResumed = "Usage records are saved in the session journal again";

}  // namespace

// Example: 1.2345 s gives 1234.5 ms, which rounds to 1235. A NaN or infinite input gives 0, and
// the result is clamped to the int64 range before the cast.
std::int64_t roundedMilliseconds(double seconds) {
    const double milliseconds = std::round(seconds * 1000.0);  // halves away from zero
    if (!std::isfinite(milliseconds)) return 0;
    // 2^63 is the first double above int64Max, and casting it or anything larger would be
    // undefined.
    if (milliseconds >= 9223372036854775808.0) return int64Max;
    // -2^63 itself equals int64Min, so only values strictly below it need clamping.
    if (milliseconds < -9223372036854775808.0) return int64Min;
    return static_cast<std::int64_t>(milliseconds);
}

SessionStats::SessionStats(std::optional<std::filesystem::path> sessionReportURL, std::string sessionSource,
                           std::string sessionID)
    : sessionReportURL_(std::move(sessionReportURL)),
      sessionSource_(std::move(sessionSource)),
      sessionID_(std::move(sessionID)),
      startTime_(dates::now()) {}

SessionStats::~SessionStats() = default;

// Every caller in this file holds mutex_. A model seen for the first time gets a map entry through
// operator[], and absent cache fields add nothing.
void SessionStats::count(const RequestRecord& record) {
    add(requests_, 1);
    add(promptTokens_, record.promptTokens);
    add(completionTokens_, record.completionTokens);
    add(latencySum_, roundedMilliseconds(record.durationSeconds));
    add(modelCounts_[record.model], 1);
    if (record.promptCacheHitTokens) add(promptCacheHitTokens_, *record.promptCacheHitTokens);
    if (record.promptCacheMissTokens) add(promptCacheMissTokens_, *record.promptCacheMissTokens);
    if (record.promptCacheWriteTokens) add(promptCacheWriteTokens_, *record.promptCacheWriteTokens);
}

// Without an attribution, role keeps its default and only source and session come from this
// instance.
SessionReportEvent SessionStats::makeEvent(RequestRecord record,
                                           const std::optional<RequestAttribution>& attribution) const {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.schemaVersion = SessionReportEvent::currentSchemaVersion;
    if (attribution) {
        event.source = attribution->client;
        event.sessionID = attribution->sessionID;
        event.role = attribution->role;
    } else {
        event.source = sessionSource_;
        event.sessionID = sessionID_;
    }
    event.record = std::move(record);
    return event;
}

void SessionStats::recordAsync(RequestRecord record, std::optional<RequestAttribution> attribution,
                               std::function<void()> done) {
    std::lock_guard lock(mutex_);
    count(record);
    // Without a journal, done is still handed to the worker, so it runs behind earlier queued work
    // on the same thread as when a journal exists.
    if (!sessionReportURL_) {
        if (done) journalQueue_.submit(std::move(done));
        return;
    }
    auto event = makeEvent(std::move(record), attribution);
    // Events that queue up while the writer is busy go out together under one lock. A batch
    // is queued once; later records join it until it starts, so the journal order stays
    // the counting order and a reset queued meanwhile seals the batch before it.
    if (!openBatch_) {
        openBatch_ = std::make_shared<JournalBatch>();
        ++journalJobs_;
        // The lambda holds its own shared_ptr, which keeps the batch alive after writeBatch clears
        // openBatch_.
        journalQueue_.submit([this, batch = openBatch_] { writeBatch(batch); });
    }
    openBatch_->events.push_back(std::move(event));
    if (done) openBatch_->completions.push_back(std::move(done));
}

// record is moved only after every path that returns false, so a false result leaves it untouched.
bool SessionStats::recordNow(RequestRecord& record, const std::optional<RequestAttribution>& attribution) {
    std::unique_lock lock(mutex_);
    if (!sessionReportURL_) {
        count(record);
        return true;
    }
    // Anything queued goes first, and nobody may be appending: the journal order stays the
    // counting order.
    if (journalJobs_ > 0) return false;
    // Only a try: writeBatch takes appenderMutex_ and then mutex_, while mutex_ is held here, so a
    // blocking lock would reverse that order and could deadlock.
    std::unique_lock appending(appenderMutex_, std::try_to_lock);
    if (!appending) return false;
    bool locked = false;
    try {
        // appender_ is created lazily on first use and is shared with writeBatch, both under
        // appenderMutex_.
        if (!appender_) appender_ = std::make_unique<SessionReportStore::Appender>(*sessionReportURL_);
        locked = appender_->tryLock();
    } catch (...) {
        // As on the journal thread: the event is lost, the count stays.
        journalFailed(std::current_exception());
        count(record);
        return true;
    }
    if (!locked) return false;  // another process is appending
    // The journal lock is ours now and goes back whatever happens.
    std::optional<SessionReportEvent> event;
    try {
        count(record);
        event = makeEvent(std::move(record), attribution);
    } catch (...) {
        appender_->release();
        throw;
    }
    // mutex_ is released before the disk write so other threads can keep counting. appenderMutex_
    // stays held until return, so no batch can append in between.
    lock.unlock();
    try {
        appender_->appendHeld({&*event});
        journalLoss_.recovered(journalResumed);
    } catch (...) {
        // A journal problem loses the event; it must never fail the request.
        journalFailed(std::current_exception());
    }
    return true;
}

// Rethrowing recovers the message of a std::exception; anything else keeps "unknown error". With
// no journal path the message names an empty path.
void SessionStats::journalFailed(const std::exception_ptr& failure, std::uint64_t lost) {
    std::string error = "unknown error";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& caught) {
        error = errorText(caught);
    } catch (...) {
    }
    journalLoss_.report("usage records are not being saved, the session journal " +
                            sessionReportURL_.value_or(std::filesystem::path()).string() + " cannot be written",
                        error, lost);
}

// When this reaches zero, recordNow may append on its caller's thread again.
void SessionStats::journalJobDone() {
    std::lock_guard lock(mutex_);
    --journalJobs_;
}

void SessionStats::writeBatch(const std::shared_ptr<JournalBatch>& batch) {
    {
        std::lock_guard appending(appenderMutex_);
        {
            std::lock_guard lock(mutex_);
            // Detaching the batch under mutex_ seals it, because recordAsync opens a new batch
            // from now on and batch->events no longer changes while it is read below. The check
            // skips the reset when resetAsync has already dropped this batch.
            if (openBatch_ == batch) openBatch_.reset();
        }
        std::vector<const SessionReportEvent*> events;
        events.reserve(batch->events.size());
        for (const auto& event : batch->events) events.push_back(&event);
        try {
            if (!appender_) appender_ = std::make_unique<SessionReportStore::Appender>(*sessionReportURL_);
            appender_->append(events);
            journalLoss_.recovered(journalResumed);
        } catch (...) {
            // A journal problem loses these events; it must never fail the requests.
            journalFailed(std::current_exception(), events.size());
        }
    }
    // Called before the completions and after appenderMutex_ is released, so a completion that
    // records again sees this job finished.
    journalJobDone();
    for (auto& done : batch->completions) {
        try {
            done();
        } catch (...) {
            // One waiter's failure must not keep the others waiting.
        }
    }
}

void SessionStats::runOrWait(const std::function<void(std::function<void()>)>& start) {
    if (journalQueue_.onWorker()) {
        // Called from a completion callback: waiting here would wait for ourselves.
        start({});
        return;
    }
    std::promise<void> finished;
    auto future = finished.get_future();
    // The callback refers to finished on this frame, which stays alive because the frame waits on
    // the future.
    start([&finished] { finished.set_value(); });
    future.wait();
}

void SessionStats::record(const RequestRecord& record) { this->record(record, RequestAttributionContext::current()); }

void SessionStats::record(const RequestRecord& record, const std::optional<RequestAttribution>& attribution) {
    runOrWait([&](std::function<void()> done) { recordAsync(record, attribution, std::move(done)); });
}

void SessionStats::record(const std::string& model, std::int64_t promptTokens, std::int64_t completionTokens,
                          std::int64_t durationMs) {
    RequestRecord minimal;
    minimal.timestamp = dates::now();
    minimal.model = model;
    minimal.promptTokens = promptTokens;
    minimal.completionTokens = completionTokens;
    // Example: 1500 ms becomes 1.5 s, which roundedMilliseconds turns back into 1500 when the
    // record is counted.
    minimal.durationSeconds = static_cast<double>(durationMs) / 1000.0;
    minimal.path = "";
    minimal.wasStreaming = false;
    record(minimal);
}

void SessionStats::resetAsync(bool clearReportStore, std::function<void()> done) {
    std::lock_guard lock(mutex_);
    requests_ = promptTokens_ = completionTokens_ = latencySum_ = 0;
    modelCounts_.clear();
    startTime_ = dates::now();
    promptCacheHitTokens_ = promptCacheMissTokens_ = promptCacheWriteTokens_ = 0;
    // A batch already queued still writes its events, which were counted before this reset. The
    // clearing job below is queued after that batch.
    openBatch_.reset();  // records after the reset go into a batch queued behind it
    if (clearReportStore && sessionReportURL_) {
        // Counted as a journal job, so recordNow refuses until the clearing has finished.
        ++journalJobs_;
        journalQueue_.submit([this, done = std::move(done)] {
            {
                // Holding appenderMutex_ keeps any recordNow append out while the store is
                // cleared.
                std::lock_guard appending(appenderMutex_);
                resetQuietly(*sessionReportURL_);
            }
            journalJobDone();
            if (done) done();
        });
    } else if (done) {
        // Even without clearing, done waits behind all earlier queued journal work.
        journalQueue_.submit(std::move(done));
    }
}

void SessionStats::reset(bool clearReportStore) {
    runOrWait([&](std::function<void()> done) { resetAsync(clearReportStore, std::move(done)); });
}

SessionStats::Snapshot SessionStats::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot s;
    s.totalRequests = requests_;
    s.totalPromptTokens = promptTokens_;
    s.totalCompletionTokens = completionTokens_;
    s.totalTokens = promptTokens_;
    add(s.totalTokens, completionTokens_);
    s.modelDistribution = modelCounts_;
    // Integer division: a latencySum_ of 2501 over 2 requests gives 1250. With no requests the
    // average stays empty.
    if (requests_ >= 1) s.avgLatencyMs = latencySum_ / requests_;
    const auto elapsed = dates::now() - startTime_;
    s.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    s.totalPromptCacheHitTokens = promptCacheHitTokens_;
    s.totalPromptCacheMissTokens = promptCacheMissTokens_;
    s.totalPromptCacheWriteTokens = promptCacheWriteTokens_;
    std::int64_t seen = promptCacheHitTokens_;
    add(seen, promptCacheMissTokens_);
    // Example: 300 hit and 100 miss tokens give 0.75. Write tokens do not enter the rate.
    if (seen >= 1) s.cacheHitRate = static_cast<double>(promptCacheHitTokens_) / static_cast<double>(seen);
    s.cacheAccountingAvailable = promptCacheHitTokens_ > 0 || promptCacheMissTokens_ > 0 || promptCacheWriteTokens_ > 0;
    return s;
}

void SessionStats::waitForJournal() {
    // Draining from the worker would wait for itself, so a call from a completion returns at once.
    if (journalQueue_.onWorker()) return;
    journalQueue_.drain();
}

}  // namespace corvane
