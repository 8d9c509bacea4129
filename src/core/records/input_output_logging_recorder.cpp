#include "core/format/error_text.hpp"
#include "core/records/input_output_logging_recorder.hpp"

#include <atomic>
#include <cstdlib>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Asked once the process is leaving: a prune under way stops between two lines.
std::stop_source& pruneStop() {
    static auto* source = new std::stop_source();
    return *source;
}

// Expiry prunes run here, one at a time, never on the thread that appends. Never freed:
// recorders of every proxy in the process use it until exit, which stops a prune under way
// (removing its temporary file) before the crypto library is torn down.
SerialQueue& pruneQueue() {
    static auto* queue = [] {
        auto* created = new SerialQueue();
        // Its clean-up is registered first, so that it runs after the stop.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit([] { InputOutputLoggingRecorder::stopScheduledPrunes(); });
        return created;
    }();
    return *queue;
}

// One line on standard error (the background proxy's log), in one write.
void warn(const std::string& text) {
    const std::string line = "Warning: " + text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// `failureTold`: whether a failed prune of this recorder's log was reported already;
// `foreignTold`: how many lines of another key the last warning counted.
void prune(InputOutputLogStore& store, std::atomic<bool>& failureTold, std::atomic<std::size_t>& foreignTold) {
    try {
        const auto pruned = store.pruneExpired(dates::now(), false, pruneStop().get_token());
        if (pruned.setAside) {
            warn("the input/output log " + store.url().string() + " does not open with the current key; it is kept as " +
                 pruned.setAside->string() + " and a new log begins");
        }
        // Told again only when their number changes, not at every prune.
        if (!pruned.cancelled && foreignTold.exchange(pruned.foreignLines) != pruned.foreignLines &&
            pruned.foreignLines > 0) {
            warn(foreignLinesText(pruned.foreignLines, store.url()) + "; the prune keeps every such line");
        }
    } catch (const std::exception& error) {
        // Nothing is lost, but expired records stay until a prune succeeds: said once.
        if (!failureTold.exchange(true)) {
            warn("expired input/output log records are not being removed, the log " + store.url().string() +
                 " cannot be pruned: " + errorText(error));
        }
    }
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

std::filesystem::path InputOutputLoggingRecorder::resolvedLogURL(const InputOutputLoggingPreferencesStore& preferencesStore) {
    return InputOutputLogStore::resolvedURL(preferencesOrDefaults(preferencesStore));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::retentionCleanupRecorder(
    const std::string& source, const InputOutputLoggingPreferencesStore& preferencesStore, std::string encryptionKey) {
    const auto url = resolvedLogURL(preferencesStore);
    return std::make_shared<InputOutputLoggingRecorder>(source, std::nullopt, preferencesStore,
                                                        std::make_shared<InputOutputLogStore>(url, std::move(encryptionKey)));
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggingRecorder::deferred(
    std::string source, std::optional<std::string> sessionID, InputOutputLoggingPreferencesStore preferencesStore,
    std::function<std::shared_ptr<InputOutputLoggingRecorder>()> build) {
    auto recorder = std::make_shared<InputOutputLoggingRecorder>(std::move(source), std::move(sessionID),
                                                                 std::move(preferencesStore), nullptr);
    recorder->build_ = std::move(build);
    return recorder;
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
    if (build_) {
        if (auto built = build_()) built->record(entry, attribution);
        return;
    }
    const auto preferences = preferencesStore_.load();
    if (!preferences.isEffective(source_)) return;
    const auto logged = makeRecord(entry, attribution, preferences);
    try {
        logStore_->append(logged);
    } catch (const std::exception& error) {
        writeLoss_.report("input/output log entries are not being saved, the log " + logStore_->url().string() +
                              " cannot be written",
                          errorText(error));
        throw;
    }
    writeLoss_.recovered("Input/output log entries are saved again");
    schedulePrune();
}

void InputOutputLoggingRecorder::schedulePrune() const {
    if (!logStore_ || pruneStop().stop_requested()) return;
    // When the recorder starts: what prunes of ended processes left beside the log goes, even
    // while the throttle holds the prune back.
    if (!pruneState_->started.exchange(true)) {
        pruneQueue().submit([store = logStore_] {
            try {
                store->removeStaleTemporaryFiles();
            } catch (const std::exception&) {
                // Every prune tries again first, and reports what fails.
            }
        });
    }
    if (!PruneThrottle::shared().shouldPrune(logStore_->url().string(), dates::now())) return;
    pruneQueue().submit([store = logStore_, state = pruneState_] {
        prune(*store, state->failureTold, state->foreignTold);
    });
}

void InputOutputLoggingRecorder::waitForScheduledPrunes() { pruneQueue().drain(); }

void InputOutputLoggingRecorder::stopScheduledPrunes() {
    pruneStop().request_stop();
    pruneQueue().drain();
}

std::vector<InputOutputLogRecord> InputOutputLoggingRecorder::readRecords() { return logStore_->readRecords(); }

std::vector<InputOutputLogRecord> InputOutputLoggingRecorder::readRecords(std::string_view matchingSessionID) {
    return logStore_->readRecords(matchingSessionID);
}

void InputOutputLoggingRecorder::pruneExpired(dates::TimePoint now, bool includeUntilQuit) {
    logStore_->pruneExpired(now, includeUntilQuit);
}

std::string InputOutputLoggingRecorder::exportJSONL(dates::TimePoint now) {
    logStore_->pruneExpired(now, false);
    // Lines of another key outlive the prune; they are not this key's to export.
    const auto records = logStore_->readDecodableRecords();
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
    logStore_->pruneExpired(now, false);
    return static_cast<std::int64_t>(logStore_->readDecodableRecords().size());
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
    return buildLocked(source, sessionID, preferencesStore);
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggerSessionCache::buildLocked(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    std::shared_ptr<InputOutputLoggingRecorder> built;
    // Logging is on (the key store is only asked then), but there is no key to log with.
    std::optional<KeyFailure> keyFailure;
    bool failed = false;
    try {
        built = InputOutputLoggingRecorder::productionIfConfigured(source, sessionID, preferencesStore, keychain_);
    } catch (const SecretsError& error) {
        keyFailure = KeyFailure{"input/output logging is on, but its key store is unavailable, so exchanges are not logged",
                                error.what()};
    } catch (const InputOutputLogStoreError& error) {
        keyFailure = KeyFailure{"input/output logging is on, but its stored key cannot be used, so exchanges are not logged",
                                errorText(error)};
    } catch (const std::exception&) {
        // Unreadable settings: whether logging is on is not known; this exchange is not logged.
        failed = true;
    }
    if (keyFailure) keyStoreLoss_.report(keyFailure->what, keyFailure->error, 0);
    if (built) {
        keyStoreLoss_.recovered("Input/output logging works again");
        // The first prune of this log runs at once, beside the first appends rather than before them.
        built->schedulePrune();
    }
    std::lock_guard guard(lock_);
    if (built) {
        cached_ = built;
        keyChecked_ = std::chrono::steady_clock::now();
    }
    if (failed || keyFailure) lastFailedBuild_ = std::chrono::steady_clock::now();
    lastKeyFailure_ = std::move(keyFailure);
    return cached_;
}

void InputOutputLoggerSessionCache::recheckKey(const std::string& source, const std::optional<std::string>& sessionID,
                                               const InputOutputLoggingPreferencesStore& preferencesStore) {
    std::lock_guard build(buildLock_);
    std::shared_ptr<InputOutputLoggingRecorder> current;
    {
        std::lock_guard guard(lock_);
        current = cached_;
    }
    if (!current) return;
    try {
        const auto stored = InputOutputLogKeyProvider::loadAnswered(keychain_);
        if (stored && current->logStore()->usesKey(*stored)) return;
    } catch (const SecretsError&) {
        return;  // a key store that does not answer says nothing about the key: logging goes on with it
    } catch (const std::exception&) {
        // The stored value is no key: the one in use is not held any more either.
    }
    // Removed or replaced: lines sealed with a key nobody holds could never be read again, so
    // the recorder is built afresh (with a new key when the store holds none).
    {
        std::lock_guard guard(lock_);
        if (cached_ == current) cached_.reset();
    }
    buildLocked(source, sessionID, preferencesStore);
}

bool InputOutputLoggerSessionCache::failedRecentlyLocked(std::chrono::steady_clock::time_point now) const {
    return lastFailedBuild_ && now - *lastFailedBuild_ < rebuildInterval_;
}

bool InputOutputLoggerSessionCache::loggingOnLocked(const std::string& source,
                                                    const InputOutputLoggingPreferencesStore& preferencesStore) {
    SettingsSignature signature;
    struct stat info {};
    if (::stat(preferencesStore.url().c_str(), &info) == 0) {
        signature = {true,
                     static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size),
                     info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec,
                     info.st_ctim.tv_nsec};
    }
    // Logging is usually off: an unchanged file is read at most once a rebuild interval.
    const auto now = std::chrono::steady_clock::now();
    if (settingsRead_ && settingsSignature_ == signature && now - *settingsRead_ < rebuildInterval_) return loggingOn_;
    settingsSignature_ = signature;
    settingsRead_ = now;
    try {
        loggingOn_ = signature.present && preferencesStore.load().isEffective(source);
    } catch (const std::exception&) {
        loggingOn_ = false;  // unreadable settings log nothing, as a build would find
    }
    return loggingOn_;
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggerSessionCache::builtForRecord(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    bool askAgain = true;
    {
        std::lock_guard guard(lock_);
        if (cached_) return cached_;
        // A key store that just failed is not asked again for every exchange.
        askAgain = !failedRecentlyLocked(std::chrono::steady_clock::now());
    }
    if (askAgain) {
        if (auto built = prepare(source, sessionID, preferencesStore)) return built;
    }
    std::optional<KeyFailure> keyFailure;
    {
        std::lock_guard guard(lock_);
        keyFailure = lastKeyFailure_;
    }
    // Logging is on without a key: this exchange is one of those not logged.
    if (keyFailure) keyStoreLoss_.report(keyFailure->what, keyFailure->error);
    return nullptr;
}

std::shared_ptr<InputOutputLoggingRecorder> InputOutputLoggerSessionCache::recorder(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    std::lock_guard guard(lock_);
    if (cached_) {
        // The key store may have lost or replaced the key since the build: asked again once an
        // interval, off the caller, while the recorder in hand goes on.
        const auto now = std::chrono::steady_clock::now();
        if (!building_ && (!keyChecked_ || now - *keyChecked_ >= rebuildInterval_)) {
            keyChecked_ = now;
            inBackgroundLocked(
                [this, source, sessionID, preferencesStore] { recheckKey(source, sessionID, preferencesStore); });
        }
        return cached_;
    }
    if (!loggingOnLocked(source, preferencesStore)) return nullptr;
    if (!deferred_) {
        std::weak_ptr<InputOutputLoggerSessionCache> weak = weak_from_this();
        deferred_ = InputOutputLoggingRecorder::deferred(source, sessionID, preferencesStore,
                                                         [weak, source, sessionID, preferencesStore] {
                                                             auto self = weak.lock();
                                                             if (!self) return std::shared_ptr<InputOutputLoggingRecorder>();
                                                             return self->builtForRecord(source, sessionID,
                                                                                         preferencesStore);
                                                         });
    }
    // Start the build now so that the key is usually at hand by the time the exchange ends.
    if (!building_ && !failedRecentlyLocked(std::chrono::steady_clock::now())) {
        inBackgroundLocked([this, source, sessionID, preferencesStore] { prepare(source, sessionID, preferencesStore); });
    }
    return deferred_;
}

void InputOutputLoggerSessionCache::inBackgroundLocked(std::function<void()> job) {
    building_ = true;
    // The worker is destroyed before every other member, so `this` outlives the job.
    worker_.submit([this, job = std::move(job)] {
        job();
        std::lock_guard done(lock_);
        building_ = false;
    });
}

InputOutputLoggerProvider InputOutputLoggerSessionCache::provider(
    const std::string& source, const std::optional<std::string>& sessionID,
    const InputOutputLoggingPreferencesStore& preferencesStore) {
    auto self = shared_from_this();
    return [self, source, sessionID, preferencesStore] { return self->recorder(source, sessionID, preferencesStore); };
}

void InputOutputLoggerSessionCache::waitForPendingBuild() { worker_.drain(); }

}  // namespace corvane
