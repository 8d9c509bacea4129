#include "core/format/error_text.hpp"
#include "core/records/input_output_logging_recorder.hpp"

#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/records/input_output_log_key_provider.hpp"
#include "core/secrets/secrets_error.hpp"

namespace corvane {

namespace {

// Lenient settings for readers: anything unreadable counts as the defaults.
InputOutputLoggingPreferences preferencesOrDefaults(const InputOutputLoggingPreferencesStore& store) {
    try {
        return store.load();
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<InputOutputLogContent> contentIf(bool wanted, const std::optional<std::string>& body) {
    if (!wanted) return std::nullopt;
    return InputOutputLogContent::fromBody(body);
}

}  // namespace

InputOutputLoggingRecorder::PruneThrottle& InputOutputLoggingRecorder::PruneThrottle::shared() {
    // Never freed: recorders of every proxy in the process share it until exit.
    static auto* throttle = new PruneThrottle();
    return *throttle;
}

bool InputOutputLoggingRecorder::PruneThrottle::shouldPrune(const std::string& storePath, dates::TimePoint now) {
    std::lock_guard guard(lock_);
    const auto found = lastPruneByPath_.find(storePath);
    if (found != lastPruneByPath_.end() && now - found->second < minimumInterval) return false;
    lastPruneByPath_[storePath] = now;
    return true;
}

InputOutputLoggingRecorder::InputOutputLoggingRecorder(std::string source, std::optional<std::string> sessionID,
                                                       InputOutputLoggingPreferencesStore preferencesStore,
                                                       std::shared_ptr<InputOutputLogStore> logStore)
    : source_(std::move(source)),
      sessionID_(std::move(sessionID)),
      preferencesStore_(std::move(preferencesStore)),
      logStore_(std::move(logStore)) {}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::production(
    const std::string& source, const std::optional<std::string>& sessionID,
    const std::shared_ptr<keychain::Keychain>& keychain) {
    const auto url = InputOutputLogStore::defaultURL();
    auto key = InputOutputLogKeyProvider::loadOrCreate(keychain, url.parent_path());
    return std::make_shared<InputOutputLoggingRecorder>(
        source, sessionID, InputOutputLoggingPreferencesStore(InputOutputLoggingPreferencesStore::defaultURL()),
        std::make_shared<InputOutputLogStore>(url, std::move(key)));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::productionIfConfigured(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore, const std::shared_ptr<keychain::Keychain>& keychain) {
    const auto preferences = preferencesStore.load();
    // With logging off the keychain is never touched.
    if (!preferences.isEffective(source)) return nullptr;
    const auto url = InputOutputLogStore::resolvedURL(preferences);
    auto key = InputOutputLogKeyProvider::loadOrCreate(keychain, url.parent_path());
    return std::make_shared<InputOutputLoggingRecorder>(source, sessionID, preferencesStore,
                                                        std::make_shared<InputOutputLogStore>(url, std::move(key)));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::productionIfConfigured(
    const std::string& source, const std::optional<std::string>& sessionID) {
    return productionIfConfigured(source, sessionID,
                                  InputOutputLoggingPreferencesStore(InputOutputLoggingPreferencesStore::defaultURL()));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::productionIfKeyExists(
    const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore,
    const std::shared_ptr<keychain::Keychain>& keychain) {
    auto key = InputOutputLogKeyProvider::loadExisting(keychain);
    if (!key) return nullptr;
    return retentionCleanupRecorder(source, preferencesStore, std::move(*key));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::productionIfKeyExists(const std::string& source) {
    return productionIfKeyExists(source,
                                 InputOutputLoggingPreferencesStore(InputOutputLoggingPreferencesStore::defaultURL()));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::retentionCleanupRecorder(
    const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore, std::string encryptionKey) {
    const auto url = InputOutputLogStore::resolvedURL(preferencesOrDefaults(preferencesStore));
    return std::make_shared<InputOutputLoggingRecorder>(source, std::nullopt, preferencesStore,
                                                        std::make_shared<InputOutputLogStore>(url, std::move(encryptionKey)));
}

InputOutputLogRecord InputOutputLoggingRecorder::makeRecord(const InputOutputLogEntry& entry,
                                                            const std::optional<RequestAttribution>& attribution,
                                                            const InputOutputLoggingPreferences& preferences) const {
    InputOutputLogRecord record;
    record.id = Uuid::random();
    record.timestamp = entry.startedAt;
    if (attribution) {
        record.source = attribution->client;
        record.sessionID = attribution->sessionID;
    } else {
        record.source = source_;
        record.sessionID = sessionID_;
    }
    record.path = entry.path;
    const auto model = entry.model ? text::trimmed(*entry.model) : std::string();
    record.model = model.empty() ? "unknown" : model;
    record.provider = entry.provider;
    record.wasStreaming = entry.wasStreaming;
    if (entry.statusCode) record.statusCode = *entry.statusCode;
    record.retentionExpiresAt = retention::expirationDate(preferences.retention, entry.startedAt);
    record.deleteOnQuit = preferences.retention == InputOutputLoggingRetention::untilQuit;
    record.input = contentIf(preferences.recordInputs, entry.inputBody);
    record.output = contentIf(preferences.recordOutputs, entry.outputBody);
    if (record.output && entry.outputTruncated) record.outputTruncated = true;
    if (entry.streamOutcome) record.streamOutcome = std::string(streamOutcomeText(*entry.streamOutcome));
    return record;
}

void InputOutputLoggingRecorder::record(const InputOutputLogEntry& entry,
                                        const std::optional<RequestAttribution>& attribution) {
    const auto preferences = preferencesStore_.load();
    if (!preferences.isEffective(source_)) return;
    const auto logged = makeRecord(entry, attribution, preferences);
    const auto now = dates::now();
    if (PruneThrottle::shared().shouldPrune(logStore_->url().string(), now)) {
        try {
            logStore_->pruneExpired(now, false);
        } catch (const std::exception&) {
            // A failed prune must not keep the exchange out of the log.
        }
    }
    try {
        logStore_->append(logged);
    } catch (const std::exception& error) {
        writeLoss_.report("input/output log entries are not being saved, the log " + logStore_->url().string() +
                              " cannot be written",
                          errorText(error));
        throw;
    }
}

std::vector<InputOutputLogRecord> InputOutputLoggingRecorder::readRecords() { return logStore_->readRecords(); }

std::vector<InputOutputLogRecord> InputOutputLoggingRecorder::readRecords(std::string_view matchingSessionID) {
    return logStore_->readRecords(matchingSessionID);
}

void InputOutputLoggingRecorder::pruneExpired(dates::TimePoint now, bool includeUntilQuit) {
    logStore_->pruneExpired(now, includeUntilQuit);
}

std::string InputOutputLoggingRecorder::exportJSONL(dates::TimePoint now) {
    const auto records = logStore_->pruneExpiredThenReadRecords(now);
    json::WriteOptions options;
    options.sortedKeys = true;
    std::string text;
    for (const auto& record : records) {
        text += record.encoded(options);
        text.push_back('\n');
    }
    return text;
}

std::int64_t InputOutputLoggingRecorder::recordCount(dates::TimePoint now) {
    return static_cast<std::int64_t>(logStore_->pruneExpiredThenReadRecords(now).size());
}

void InputOutputLoggingRecorder::resetRecords() { logStore_->reset(); }

std::shared_ptr<InputOutputLoggerSessionCache> InputOutputLoggerSessionCache::make(
    std::shared_ptr<keychain::Keychain> keychain, std::chrono::milliseconds rebuildInterval) {
    return std::shared_ptr<InputOutputLoggerSessionCache>(
        new InputOutputLoggerSessionCache(std::move(keychain), rebuildInterval));
}

InputOutputLoggerSessionCache::InputOutputLoggerSessionCache(std::shared_ptr<keychain::Keychain> keychain,
                                                             std::chrono::milliseconds rebuildInterval)
    : keychain_(std::move(keychain)), rebuildInterval_(rebuildInterval) {}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggerSessionCache::prepare(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    std::lock_guard build(buildLock_);
    {
        std::lock_guard guard(lock_);
        if (cached_) return cached_;
    }
    std::shared_ptr<InputOutputLoggingRecorder> built;
    try {
        built = InputOutputLoggingRecorder::productionIfConfigured(source, sessionID, preferencesStore, keychain_);
    } catch (const SecretsError& error) {
        // Logging is on (the key store is only asked then), but there is no key to log with.
        keyStoreLoss_.report("input/output logging is on, but its key store is unavailable, so exchanges are not logged",
                             error.what());
    } catch (const std::exception&) {
        // Unreadable settings, an invalid stored key: this exchange is not logged.
    }
    std::lock_guard guard(lock_);
    if (built) cached_ = built;
    return cached_;
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggerSessionCache::recorder(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    {
        std::lock_guard guard(lock_);
        if (cached_ || building_) return cached_;
        // Logging is usually off: looking at the settings once a second is enough for
        // switching it on to take effect, and spares every exchange a build.
        const auto now = std::chrono::steady_clock::now();
        if (lastBuild_ && now - *lastBuild_ < rebuildInterval_) return nullptr;
        lastBuild_ = now;
        building_ = true;
    }
    // The worker is destroyed before every other member, so `this` outlives the job.
    worker_.submit([this, source, sessionID, preferencesStore] {
        prepare(source, sessionID, preferencesStore);
        std::lock_guard guard(lock_);
        building_ = false;
    });
    return nullptr;
}

InputOutputLoggerProvider InputOutputLoggerSessionCache::provider(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    auto self = shared_from_this();
    return [self, source, sessionID, preferencesStore] { return self->recorder(source, sessionID, preferencesStore); };
}

void InputOutputLoggerSessionCache::waitForPendingBuild() { worker_.drain(); }

}  // namespace corvane
