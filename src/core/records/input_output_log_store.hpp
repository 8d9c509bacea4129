#pragma once
// The encrypted input/output log: one AES-256-GCM sealed record per line, each line the
// Base64 text of nonce, ciphertext and tag. The store never reads or creates the key.
//
// One store object runs one operation at a time. Between objects and processes, appends,
// prunes and rewrites hold an flock on "records.jsonl.lock" beside the records file, so two
// processes logging at once lose nothing. Every operation blocks: call it off the event loop.
// A failed append leaves the file as it was; an expiry prune holds the lock only to take its
// snapshot and to swap the result in, so appends never wait for its decrypting and sealing.
#include <filesystem>
#include <mutex>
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

// What a reader that skips damaged lines found.
struct InputOutputLogRead {
    std::vector<InputOutputLogRecord> records;
    std::size_t damagedLines = 0;  // lines that are not Base64, do not open under the key or decode
};

class InputOutputLogStore {
public:
    static constexpr std::string_view fileName = "records.jsonl.enc";
    static constexpr std::string_view lockFileName = "records.jsonl.lock";
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t nonceBytes = 12;
    static constexpr std::size_t tagBytes = 16;
    // Reads refuse a records file beyond this size rather than exhaust memory.
    static constexpr std::uintmax_t maximumFileBytes = std::uintmax_t{2} * 1024 * 1024 * 1024;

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
    // Lenient over every line, counting the damaged ones; keeps the records of that session
    // (letter case ignored). A key of the wrong length still fails.
    InputOutputLogRead readRecordsSkippingDamaged(std::string_view matchingSessionID);
    // Keeps what has not expired at `now` (untilQuit records only unless includeUntilQuit),
    // dropping lines that do not open; an empty result removes the file.
    void pruneExpired(dates::TimePoint now, bool includeUntilQuit);
    // pruneExpired(now, false) then readRecords(), with no append of another process between.
    std::vector<InputOutputLogRecord> pruneExpiredThenReadRecords(dates::TimePoint now);
    // Replaces the file with exactly these records, each sealed afresh; empty removes it.
    void rewrite(const std::vector<InputOutputLogRecord>& records);
    void reset();

private:
    enum class Strictness { strict, lenient };
    std::vector<InputOutputLogRecord> readLocked(Strictness strictness);
    std::vector<InputOutputLogRecord> decodeLines(std::string_view contents, Strictness strictness,
                                                  std::size_t* damagedLines = nullptr) const;
    void pruneLocked(dates::TimePoint now, bool includeUntilQuit);
    void rewriteLocked(const std::vector<InputOutputLogRecord>& records);
    void resetLocked();
    std::string seal(std::string_view plaintext) const;
    InputOutputLogRecord open(std::string_view line) const;

    std::filesystem::path url_;
    std::string encryptionKey_;
    std::mutex mutex_;
};

}  // namespace corvane
