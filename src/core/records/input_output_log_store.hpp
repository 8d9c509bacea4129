#pragma once
// The encrypted input/output log: one AES-256-GCM sealed record per line, each line the
// Base64 text of nonce, ciphertext and tag. The store never reads or creates the key.
//
// One store object runs one operation at a time. Between objects and processes, appends,
// prunes and rewrites hold an flock on "records.jsonl.lock" beside the records file, so two
// processes logging at once lose nothing. Every operation blocks: call it off the event loop.
// A failed append leaves the file as it was. Reads and prunes stream the file line by line
// (memory stays within the longest line, whatever the file's size) and hold the lock only to
// take their snapshot, and a prune again to swap its result in, so appends never wait for them.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/format/dates.hpp"
#include "core/records/input_output_log_record.hpp"
#include "core/records/input_output_logging_preferences.hpp"

namespace corvane {

class InputOutputLogStoreError : public std::runtime_error {
public:
    enum class Code { encryptionUnavailable, invalidEncryptionKey, encryptedPayloadMissing, corruptLine };

    explicit InputOutputLogStoreError(Code code);
    Code code() const { return code_; }

private:
    Code code_;
};

// A line that is Base64 but does not open under the key (too short, altered, other key).
class InputOutputLogDecryptionError : public std::runtime_error {
public:
    InputOutputLogDecryptionError() : std::runtime_error("A line of the input/output log could not be decrypted.") {}
};

// What a streaming read met besides the records it handed over.
struct InputOutputLogScan {
    std::size_t openedLines = 0;   // lines that opened under the key, handed over or not
    // Lines that cannot be parsed (not Base64, too short, not a record) and lines of this key cut
    // short or altered.
    std::size_t damagedLines = 0;
    // Sealed lines that do not open because they were written with another key: records nobody
    // here can read, never damage to clear away.
    std::size_t foreignLines = 0;
    // Not one line of a non-empty log opens: most likely the key changed since it was written.
    bool unreadable() const { return foreignLines > 0 && openedLines == 0; }
};

// "3 lines of the input/output log <log> do not open with the current key"
std::string foreignLinesText(std::size_t count, const std::filesystem::path& log);

// What a reader that skips damaged lines found.
struct InputOutputLogRead : InputOutputLogScan {
    std::vector<InputOutputLogRecord> records;
};

// Which records a lenient read hands over.
struct InputOutputLogQuery {
    std::optional<std::string> sessionID;         // letter case ignored; none: every record
    std::optional<dates::TimePoint> unexpiredAt;  // leave out what has expired by then
};

// What a prune did.
struct InputOutputLogPrune {
    bool cancelled = false;          // stopped before its end: the log is as it was
    std::size_t removedRecords = 0;  // expired records taken out
    std::size_t damagedLines = 0;    // lines dropped because they cannot be parsed
    std::size_t foreignLines = 0;    // lines left in place because they do not open with the key
    // Not one line opened: the log was moved here whole, unrewritten, and a new one begins.
    std::optional<std::filesystem::path> setAside;
};

class InputOutputLogStore {
public:
    static constexpr std::string_view fileName = "records.jsonl.enc";
    static constexpr std::string_view lockFileName = "records.jsonl.lock";
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t nonceBytes = 12;
    static constexpr std::size_t tagBytes = 16;
    // No line this store writes is longer (an append of a longer one fails); readers take a longer
    // line for a damaged one without holding it.
    static constexpr std::size_t maximumLineBytes = std::size_t{256} * 1024 * 1024;
    // A log that the key does not open any more is kept under this name plus its UTC date (and
    // ".2", ".3" … for later ones of the same day) until the longest retention has passed since.
    static constexpr std::string_view unreadableSuffix = ".unreadable-";

    // Application Support/input-output-logging/records.jsonl.enc (never under XDG_CONFIG_HOME).
    static std::filesystem::path defaultURL();
    // records.jsonl.enc in the external folder when it is usable, else defaultURL().
    static std::filesystem::path resolvedURL(const InputOutputLoggingPreferences& preferences);
    // True when no override is asked for, or the asked folder is usable.
    static bool isExternalStorageOverrideReachable(const InputOutputLoggingPreferences& preferences);

    // Does no input or output; the key length is checked by every operation that needs it.
    InputOutputLogStore(std::filesystem::path url, std::string encryptionKey);
    InputOutputLogStore(const InputOutputLogStore&) = delete;
    InputOutputLogStore& operator=(const InputOutputLogStore&) = delete;

    const std::filesystem::path& url() const { return url_; }
    std::filesystem::path lockURL() const;

    void append(const InputOutputLogRecord& record);
    // Strict: every record of the file, or a failure.
    std::vector<InputOutputLogRecord> readRecords();
    // Strict over every line; keeps the records of that session (letter case ignored).
    std::vector<InputOutputLogRecord> readRecords(std::string_view matchingSessionID);
    // Lenient: lines that do not open are skipped.
    std::vector<InputOutputLogRecord> readDecodableRecords();
    // Lenient, counting the damaged lines; keeps the records the query asks for. A key of the
    // wrong length still fails. Never changes the file.
    InputOutputLogRead readRecordsSkippingDamaged(const InputOutputLogQuery& query);
    // The same one record at a time, without holding them: `body` answers false to stop.
    InputOutputLogScan forEachRecord(const InputOutputLogQuery& query,
                                     const std::function<bool(InputOutputLogRecord&&)>& body);
    // Keeps what has not expired at `now` (untilQuit records only unless includeUntilQuit) and
    // every line sealed with another key, dropping lines that cannot be parsed; an empty result
    // removes the file. When not one line opens the file is set aside instead (see
    // InputOutputLogPrune). Stops, leaving the log as it was and no temporary file behind, once
    // `stop` is requested.
    InputOutputLogPrune pruneExpired(dates::TimePoint now, bool includeUntilQuit, std::stop_token stop = {});
    // Removes temporary files of this log's name that no running prune holds (left by a
    // process that ended in the middle of one).
    void removeStaleTemporaryFiles();
    // The kept copies of logs that did not open with the key of their time, oldest first.
    std::vector<std::filesystem::path> unreadableCopies() const;
    // Whether this store seals with `key` (compared in constant time).
    bool usesKey(std::string_view key) const;
    // Replaces the file with exactly these records, each sealed afresh; empty removes it.
    void rewrite(const std::vector<InputOutputLogRecord>& records);
    void reset();

private:
    enum class Strictness { strict, lenient };
    struct Snapshot;
    // The file as it stands, taken under the lock; none when there is none.
    std::optional<Snapshot> snapshotLocked();
    std::optional<Snapshot> snapshot();
    std::vector<InputOutputLogRecord> readStrict(const InputOutputLogQuery& query);
    // Streams the snapshot's lines, counting those that do not open and handing over the others
    // with their record until `opened` answers false; lines sealed with another key go to `foreign`,
    // which may stop the scan the same way.
    using OpenedLine = std::function<bool(std::string_view line, InputOutputLogRecord&& record)>;
    using ForeignLine = std::function<bool(std::string_view line)>;
    InputOutputLogScan scanLenient(const Snapshot& snapshot, const OpenedLine& opened,
                                   const ForeignLine& foreign = {}) const;
    void removeStaleTemporaryFilesLocked();
    std::filesystem::path setAsideLocked(const Snapshot& snapshot, dates::TimePoint now);
    // A kept unreadable log goes once every record it can hold has expired.
    void removeExpiredUnreadableCopiesLocked(dates::TimePoint now);
    void rewriteLocked(const std::vector<InputOutputLogRecord>& records);
    void resetLocked();
    void requireKey() const;
    std::string seal(std::string_view plaintext) const;
    // The plaintext of nonce, ciphertext and tag (at least 28 bytes), or none when the tag does
    // not verify under the key.
    std::optional<std::string> decrypt(std::string_view combined) const;
    // For a line whose tag did not verify: whether it still begins as a record sealed with this
    // key would (cut short or altered, so damage) rather than as one of another key.
    bool beginsLikeARecordOfThisKey(std::string_view combined) const;
    InputOutputLogRecord open(std::string_view line) const;

    std::filesystem::path url_;
    std::string encryptionKey_;
    std::mutex mutex_;
};

}  // namespace corvane
