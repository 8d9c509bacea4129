#pragma once
// The one place that decides whether a proxied exchange goes into the encrypted
// input/output log, what of it, and until when. Every operation blocks (settings file,
// keychain, disk): the engine calls it off its event loops, and a failure never fails
// the request that was logged.
#include <filesystem>
#include <map>
#include <chrono>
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
    // A recorder over the existing log whatever the settings say (unreadable settings count as defaults).
    static std::shared_ptr<InputOutputLoggingRecorder> retentionCleanupRecorder(
        const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore, std::string encryptionKey);

    const std::string& source() const { return source_; }
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    const InputOutputLoggingPreferencesStore& preferencesStore() const { return preferencesStore_; }
    const std::shared_ptr<InputOutputLogStore>& logStore() const { return logStore_; }

    // Reads the settings afresh; writes nothing unless they log this source. Throws the
    // settings' error or the append's; a failed prune before the append is silent.
    void record(const InputOutputLogEntry& entry, const std::optional<RequestAttribution>& attribution);
    // The record that record() would append (without writing it).
    InputOutputLogRecord makeRecord(const InputOutputLogEntry& entry,
                                    const std::optional<RequestAttribution>& attribution,
                                    const InputOutputLoggingPreferences& preferences) const;

    std::vector<InputOutputLogRecord> readRecords();
    std::vector<InputOutputLogRecord> readRecords(std::string_view matchingSessionID);
    void pruneExpired(dates::TimePoint now, bool includeUntilQuit);
    // Both prune what has expired first (and rewrite the file).
    std::string exportJSONL(dates::TimePoint now);
    std::int64_t recordCount(dates::TimePoint now);
    void resetRecords();

private:
    std::string source_;
    std::optional<std::string> sessionID_;
    InputOutputLoggingPreferencesStore preferencesStore_;
    std::shared_ptr<InputOutputLogStore> logStore_;
    RecordLossWarning writeLoss_;
};

// One per running proxy. Hands out its recorder without ever blocking the caller: the
// build (settings read, keychain) runs on a worker of its own, started by prepare() when
// the proxy starts and again after an absent result, so switching logging on takes effect
// at a later exchange without a restart, and a slow keychain never stalls a connection.
class InputOutputLoggerSessionCache : public std::enable_shared_from_this<InputOutputLoggerSessionCache> {
public:
    static std::shared_ptr<InputOutputLoggerSessionCache> make(
        std::shared_ptr<keychain::Keychain> keychain = keychain::systemKeychain(),
        std::chrono::milliseconds rebuildInterval = defaultRebuildInterval);

    // The cached recorder; without one, starts a background build (unless one is running or
    // one started less than the rebuild interval ago) and answers none for this exchange.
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

    std::shared_ptr<keychain::Keychain> keychain_;
    const std::chrono::milliseconds rebuildInterval_;
    std::mutex buildLock_;  // held for a whole build: concurrent builds make one recorder at most
    std::mutex lock_;       // guards the two fields below, never held across a build
    std::shared_ptr<InputOutputLoggingRecorder> cached_;
    bool building_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastBuild_;
    RecordLossWarning keyStoreLoss_;
    SerialQueue worker_;    // last: destroyed first, finishing its build while the rest still lives
};

}  // namespace corvane
