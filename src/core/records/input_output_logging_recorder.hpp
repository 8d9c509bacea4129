#pragma once
// The one place that decides whether a proxied exchange goes into the encrypted
// input/output log, what of it, and until when. Every operation blocks (settings file,
// keychain, disk): the engine calls it off its event loops, and a failure never fails
// the request that was logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/proxy_configuration.hpp"
#include "core/format/dates.hpp"
#include "core/platform/keychain.hpp"
#include "core/platform/serial_queue.hpp"
#include "core/records/input_output_log_record.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/input_output_logging_preferences.hpp"
#include "core/records/record_loss_warning.hpp"
#include "core/records/request_attribution.hpp"
#include "core/records/stream_outcome.hpp"

namespace corvane {

// One exchange as the route handlers hand it over.
struct InputOutputLogEntry {
    std::string path;
    std::optional<std::string> model;
    std::string provider;
    bool wasStreaming = false;
    std::optional<int> statusCode;
    dates::TimePoint startedAt{};
    std::optional<std::string> inputBody;
    std::optional<std::string> outputBody;
    bool outputTruncated = false;
    std::optional<StreamOutcome> streamOutcome;
};

class InputOutputLoggingRecorder {
public:
    // Keeps prunes inside record() to one per log file every 300 seconds, process-wide.
    class PruneThrottle {
    public:
        static constexpr std::chrono::seconds minimumInterval{300};
        static PruneThrottle& shared();
        // True (and remembered) when this file was never pruned or its last prune is
        // 300 s or more ago; a clock set back counts as too recent.
        bool shouldPrune(const std::string& storePath, dates::TimePoint now);

    private:
        std::mutex lock_;
        std::map<std::string, dates::TimePoint> lastPruneByPath_;
    };

    InputOutputLoggingRecorder(std::string source, std::optional<std::string> sessionID,
                               InputOutputLoggingPreferencesStore preferencesStore,
                               std::shared_ptr<InputOutputLogStore> logStore);

    // Key from the keychain (made when missing), log at the default place, default settings store.
    static std::shared_ptr<InputOutputLoggingRecorder> production(
        const std::string& source, const std::optional<std::string>& sessionID,
        const std::shared_ptr<keychain::Keychain>& keychain = keychain::systemKeychain());
    // None while the settings do not log this source; the keychain is touched only when they do.
    // Throws the settings' or the keychain's error.
    static std::shared_ptr<InputOutputLoggingRecorder> productionIfConfigured(
        const std::string& source, const std::optional<std::string>& sessionID,
        const InputOutputLoggingPreferencesStore& preferencesStore,
        const std::shared_ptr<keychain::Keychain>& keychain = keychain::systemKeychain());
    static std::shared_ptr<InputOutputLoggingRecorder> productionIfConfigured(
        const std::string& source, const std::optional<std::string>& sessionID);
    // For readers: never creates a key; none when there is no key.
    static std::shared_ptr<InputOutputLoggingRecorder> productionIfKeyExists(
        const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore,
        const std::shared_ptr<keychain::Keychain>& keychain = keychain::systemKeychain());
    static std::shared_ptr<InputOutputLoggingRecorder> productionIfKeyExists(const std::string& source);
    // Where readers find the log: by the settings, unreadable settings counting as defaults.
    static std::filesystem::path resolvedLogURL(const InputOutputLoggingPreferencesStore& preferencesStore);
    // A recorder over the existing log whatever the settings say (unreadable settings count as defaults).
    static std::shared_ptr<InputOutputLoggingRecorder> retentionCleanupRecorder(
        const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore, std::string encryptionKey);
    // Stands in while the real recorder is not built yet: its record() asks `build` (off the
    // event loop, where record() runs) and records through what it gets. Only record() is used.
    static std::shared_ptr<InputOutputLoggingRecorder> deferred(
        std::string source, std::optional<std::string> sessionID, InputOutputLoggingPreferencesStore preferencesStore,
        std::function<std::shared_ptr<InputOutputLoggingRecorder>()> build);

    const std::string& source() const { return source_; }
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    const InputOutputLoggingPreferencesStore& preferencesStore() const { return preferencesStore_; }
    const std::shared_ptr<InputOutputLogStore>& logStore() const { return logStore_; }

    // Reads the settings afresh; writes nothing unless they log this source. Throws the
    // settings' error or the append's. The expiry prune never runs before the append: it is
    // handed to a background thread of its own (see schedulePrune), so a process killed
    // meanwhile loses no record that was already due.
    void record(const InputOutputLogEntry& entry, const std::optional<RequestAttribution>& attribution);
    // Prunes this log in the background when the process-wide throttle allows; the first failure
    // is reported on standard error. The first call of a recorder also removes the temporary
    // files that prunes of ended processes left beside the log.
    void schedulePrune() const;
    // Waits for the prunes scheduled before this call.
    static void waitForScheduledPrunes();
    // For a process about to leave: stops a prune under way (its temporary file goes), waits for
    // it and schedules no more. Exit calls it; so must whatever leaves through _exit.
    static void stopScheduledPrunes();
    // The record that record() would append (without writing it).
    InputOutputLogRecord makeRecord(const InputOutputLogEntry& entry,
                                    const std::optional<RequestAttribution>& attribution,
                                    const InputOutputLoggingPreferences& preferences) const;

    std::vector<InputOutputLogRecord> readRecords();
    std::vector<InputOutputLogRecord> readRecords(std::string_view matchingSessionID);
    void pruneExpired(dates::TimePoint now, bool includeUntilQuit);
    // Both prune what has expired first.
    std::string exportJSONL(dates::TimePoint now);
    std::int64_t recordCount(dates::TimePoint now);
    void resetRecords();

private:
    std::string source_;
    std::optional<std::string> sessionID_;
    // Shared with the prunes it schedules, which may outlive the recorder.
    struct PruneState {
        std::atomic<bool> started{false};
        std::atomic<bool> failureTold{false};
        std::atomic<std::size_t> foreignTold{0};
    };
    std::shared_ptr<PruneState> pruneState_ = std::make_shared<PruneState>();
    InputOutputLoggingPreferencesStore preferencesStore_;
    std::shared_ptr<InputOutputLogStore> logStore_;
    std::function<std::shared_ptr<InputOutputLoggingRecorder>()> build_;
    RecordLossWarning writeLoss_{"exchanges not logged"};
};

// One per running proxy. Hands out its recorder without ever blocking the caller on the
// keychain: the build runs on a worker of its own, started by prepare() when the proxy
// starts. While logging is off it answers none; the settings file is looked at (stat) on
// every call and read again when it changed, or once a rebuild interval, so switching
// logging on is seen by the very next exchange, which gets a deferred recorder that
// finishes the build off the event loop when it records. A build that found no key is tried
// again by the first exchange after the rebuild interval, so a key store that comes back is
// used without a restart; every exchange left unlogged meanwhile is counted and reported.
// Once built, the key is read again (in the background) at most once a rebuild interval: a
// key removed or replaced in the store gives way to a new build, so no proxy goes on sealing
// records with a key nobody holds.
class InputOutputLoggerSessionCache : public std::enable_shared_from_this<InputOutputLoggerSessionCache> {
public:
    static std::shared_ptr<InputOutputLoggerSessionCache> make(
        std::shared_ptr<keychain::Keychain> keychain = keychain::systemKeychain(),
        std::chrono::milliseconds rebuildInterval = defaultRebuildInterval);

    // The cached recorder; without one, none while the settings do not log this source, else a
    // deferred recorder, with a background build started (unless one is running or a build
    // failed less than the rebuild interval ago).
    static constexpr std::chrono::milliseconds defaultRebuildInterval{1000};
    std::shared_ptr<InputOutputLoggingRecorder> recorder(const std::string& source,
                                                         const std::optional<std::string>& sessionID,
                                                         const InputOutputLoggingPreferencesStore& preferencesStore);
    // What ProxyConfiguration::inputOutputLoggerProvider holds; callable from any thread.
    InputOutputLoggerProvider provider(const std::string& source, const std::optional<std::string>& sessionID,
                                       const InputOutputLoggingPreferencesStore& preferencesStore);
    // Builds on the calling thread (call it off the event loop, e.g. while the proxy starts).
    // Every failure means no recorder.
    std::shared_ptr<InputOutputLoggingRecorder> prepare(const std::string& source,
                                                        const std::optional<std::string>& sessionID,
                                                        const InputOutputLoggingPreferencesStore& preferencesStore);
    // Waits for a background build started before this call.
    void waitForPendingBuild();

private:
    InputOutputLoggerSessionCache(std::shared_ptr<keychain::Keychain> keychain, std::chrono::milliseconds rebuildInterval);
    // Under lock_: whether the settings log this source, read again only when the file changed.
    bool loggingOnLocked(const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore);
    // For a deferred recorder's record(): the built recorder, building it here when needed.
    std::shared_ptr<InputOutputLoggingRecorder> builtForRecord(const std::string& source,
                                                               const std::optional<std::string>& sessionID,
                                                               const InputOutputLoggingPreferencesStore& preferencesStore);
    bool failedRecentlyLocked(std::chrono::steady_clock::time_point now) const;
    // Under buildLock_: builds and caches a recorder; every failure means none.
    std::shared_ptr<InputOutputLoggingRecorder> buildLocked(const std::string& source,
                                                            const std::optional<std::string>& sessionID,
                                                            const InputOutputLoggingPreferencesStore& preferencesStore);
    // Under lock_: runs `job` (a build or a key check) on the worker, one at a time.
    void inBackgroundLocked(std::function<void()> job);
    // Drops the cached recorder for a new build when the store no longer holds its key.
    void recheckKey(const std::string& source, const std::optional<std::string>& sessionID,
                    const InputOutputLoggingPreferencesStore& preferencesStore);

    // What stat(2) says of the settings file; equal signatures mean an unchanged file.
    struct SettingsSignature {
        bool present = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
        bool operator==(const SettingsSignature&) const = default;
    };

    std::shared_ptr<keychain::Keychain> keychain_;
    const std::chrono::milliseconds rebuildInterval_;
    std::mutex buildLock_;  // held for a whole build: concurrent builds make one recorder at most
    std::mutex lock_;       // guards the fields below, never held across a build
    std::shared_ptr<InputOutputLoggingRecorder> cached_;
    std::shared_ptr<InputOutputLoggingRecorder> deferred_;
    bool building_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastFailedBuild_;
    std::optional<std::chrono::steady_clock::time_point> keyChecked_;  // when the cached recorder's key was last read
    std::optional<SettingsSignature> settingsSignature_;
    std::optional<std::chrono::steady_clock::time_point> settingsRead_;
    bool loggingOn_ = false;
    // Why the last build found no key while logging was on; none after a success or with logging off.
    struct KeyFailure {
        std::string what;
        std::string error;
    };
    std::optional<KeyFailure> lastKeyFailure_;
    RecordLossWarning keyStoreLoss_{"exchanges not logged"};
    SerialQueue worker_;    // last: destroyed first, finishing its build while the rest still lives
};

}  // namespace corvane
