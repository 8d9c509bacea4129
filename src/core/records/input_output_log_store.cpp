#include "core/records/input_output_log_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format/base64.hpp"
#include "core/format/digest.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

namespace corvane {

namespace {

std::string_view messageOf(InputOutputLogStoreError::Code code) {
    switch (code) {
    case InputOutputLogStoreError::Code::encryptionUnavailable: return "Encryption is not available for the input/output log.";
    case InputOutputLogStoreError::Code::invalidEncryptionKey: return "The input/output log key is not a 32-byte key.";
    case InputOutputLogStoreError::Code::encryptedPayloadMissing: return "A sealed input/output log record had no payload to write.";
    case InputOutputLogStoreError::Code::corruptLine: return "A line of the input/output log is not valid Base64.";
    }
    return "The input/output log failed.";
}

[[noreturn]] void failFile(const std::string& what, int error) {
    throw files::FileError(what + ": " + std::strerror(error), error);
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

using files::Descriptor;

// The external folder when it is switched on, absolute, a folder (a link to one counts) and writable.
std::optional<std::filesystem::path> reachableExternalStorageDirectory(const InputOutputLoggingPreferences& preferences) {
    if (!preferences.externalStorageEnabled) return std::nullopt;
    if (!preferences.externalStoragePath || preferences.externalStoragePath->empty()) return std::nullopt;
    const std::filesystem::path directory(*preferences.externalStoragePath);
    // A relative path would depend on wherever the proxy happened to be started.
    if (!directory.is_absolute()) return std::nullopt;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    if (::access(directory.c_str(), W_OK | X_OK) != 0) return std::nullopt;
    return directory;
}

bool asksForExternalStorage(const InputOutputLoggingPreferences& preferences) {
    return preferences.externalStorageEnabled && preferences.externalStoragePath &&
           std::filesystem::path(*preferences.externalStoragePath).is_absolute();
}

// Which file a path named when it was read: a prune swaps its result in only over that file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

bool stillKept(const InputOutputLogRecord& record, dates::TimePoint now, bool includeUntilQuit) {
    if (includeUntilQuit && record.deleteOnQuit) return false;
    return !record.retentionExpiresAt || *record.retentionExpiresAt > now;
}

bool wanted(const InputOutputLogRecord& record, const InputOutputLogQuery& query) {
    if (query.sessionID &&
        (!record.sessionID || !text::equalsIgnoringAsciiCase(*record.sessionID, *query.sessionID)))
        return false;
    return !query.unexpiredAt || stillKept(record, *query.unexpiredAt, false);
}

bool fileExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The names a prune's temporary files take: "." + file name + ".tmp-" + six characters.
std::string temporaryPrefix(const std::filesystem::path& beside) {
    return "." + beside.filename().string() + ".tmp-";
}
constexpr std::size_t temporarySuffixBytes = 6;

// A private file beside the records file, removed again unless it was moved into place. It
// holds an flock for its whole life: a file of this name that nobody holds is stale.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& beside)
        : path_((beside.parent_path() / (temporaryPrefix(beside) + "XXXXXX")).string()),
          fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
        if (fd_.get() < 0) failFile("Could not create a temporary file beside " + beside.string(), errno);
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            failFile("Could not lock " + path_, error);
        }
    }
    ~TemporaryFile() {
        if (!placed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Gathers small lines into one write; a large one goes out on its own.
    void write(std::string_view line) {
        if (buffer_.size() + line.size() + 1 > bufferBytes) flush();
        if (line.size() + 1 > bufferBytes) {
            files::writeAll(fd_.get(), line);
            files::writeAll(fd_.get(), "\n");
            written_ += line.size() + 1;
            return;
        }
        buffer_.append(line);
        buffer_.push_back('\n');
        written_ += line.size() + 1;
    }
    // The bytes of `source` from `offset` to its end, as they are.
    void copyFrom(int source, off_t offset, const std::filesystem::path& sourcePath) {
        flush();
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::pread(source, chunk, sizeof chunk, offset);
            if (got < 0) {
                if (errno == EINTR) continue;
                failFile("Could not read the input/output log " + sourcePath.string(), errno);
            }
            if (got == 0) return;
            files::writeAll(fd_.get(), std::string_view(chunk, static_cast<std::size_t>(got)));
            offset += got;
            written_ += static_cast<std::uint64_t>(got);
        }
    }
    std::uint64_t written() const { return written_; }
    void flush() {
        files::writeAll(fd_.get(), buffer_);
        buffer_.clear();
    }
    void moveTo(const std::filesystem::path& target) {
        flush();
        if (::fchmod(fd_.get(), 0600) != 0) failFile("Could not set the mode of " + path_, errno);
        if (::fsync(fd_.get()) != 0) failFile("Could not flush " + path_ + " to disk", errno);
        if (::rename(path_.c_str(), target.c_str()) != 0) failFile("Could not replace " + target.string(), errno);
        placed_ = true;
    }

private:
    static constexpr std::size_t bufferBytes = 1 << 20;
    std::string path_;
    Descriptor fd_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    bool placed_ = false;
};

std::string utcDate(dates::TimePoint time) { return dates::iso8601(time).substr(0, 10); }

std::string unreadablePrefix(const std::filesystem::path& log) {
    return log.filename().string() + std::string(InputOutputLogStore::unreadableSuffix);
}

// The day a kept copy was set aside: its name is the prefix, a UTC date and, for a later copy
// of the same day, "." and a number. None for a name this store does not give.
std::optional<dates::TimePoint> setAsideDay(const std::filesystem::path& copy, const std::filesystem::path& log) {
    const auto name = copy.filename().string();
    const auto prefix = unreadablePrefix(log);
    constexpr std::size_t dateBytes = 10;
    if (!name.starts_with(prefix) || name.size() < prefix.size() + dateBytes) return std::nullopt;
    const auto number = std::string_view(name).substr(prefix.size() + dateBytes);
    if (!number.empty() && (number.size() < 2 || number[0] != '.' ||
                            !std::all_of(number.begin() + 1, number.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return std::nullopt;
    return dates::parseIso8601(name.substr(prefix.size(), dateBytes) + "T00:00:00Z");
}

// Moves `from` to `to` unless something is there already (answers false then).
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) failFile("Could not move aside " + from.string(), errno);
    // A file system without the flag: every set-aside holds the log's lock, so a look first is enough.
    if (fileExists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) failFile("Could not move aside " + from.string(), errno);
    return true;
}

}  // namespace

InputOutputLogStoreError::InputOutputLogStoreError(Code code)
    : std::runtime_error(std::string(messageOf(code))), code_(code) {}

std::string foreignLinesText(std::size_t count, const std::filesystem::path& log) {
    return std::to_string(count) + (count == 1 ? " line" : " lines") + " of the input/output log " + log.string() +
           (count == 1 ? " does" : " do") + " not open with the current key";
}

std::filesystem::path InputOutputLogStore::defaultURL() {
    return paths::applicationSupportDirectory() / InputOutputLoggingPreferencesStore::folderName / fileName;
}

std::filesystem::path InputOutputLogStore::resolvedURL(const InputOutputLoggingPreferences& preferences) {
    if (auto directory = reachableExternalStorageDirectory(preferences)) return *directory / fileName;
    return defaultURL();
}

bool InputOutputLogStore::isExternalStorageOverrideReachable(const InputOutputLoggingPreferences& preferences) {
    if (!asksForExternalStorage(preferences)) return true;
    return reachableExternalStorageDirectory(preferences).has_value();
}

InputOutputLogStore::InputOutputLogStore(std::filesystem::path url, std::string encryptionKey)
    : url_(std::move(url)), encryptionKey_(std::move(encryptionKey)) {}

std::filesystem::path InputOutputLogStore::lockURL() const { return url_.parent_path() / lockFileName; }

std::string InputOutputLogStore::seal(std::string_view plaintext) const {
    requireKey();
    const std::string nonce = secureRandomBytes(nonceBytes);
    CipherContext context(EVP_CIPHER_CTX_new());
    std::string combined = nonce;
    combined.resize(nonceBytes + plaintext.size() + tagBytes);
    auto* out = reinterpret_cast<unsigned char*>(combined.data()) + nonceBytes;
    int written = 0;
    int finalWritten = 0;
    const bool sealed =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(encryptionKey_.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) == 1 &&
        static_cast<std::size_t>(written + finalWritten) == plaintext.size() &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagBytes),
                            out + plaintext.size()) == 1;
    if (!sealed) throw InputOutputLogStoreError(InputOutputLogStoreError::Code::encryptedPayloadMissing);
    return base64::encode(combined);
}

std::optional<std::string> InputOutputLogStore::decrypt(std::string_view combined) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(combined.data());
    const std::size_t cipherBytes = combined.size() - nonceBytes - tagBytes;
    std::string plaintext(cipherBytes, '\0');
    std::string tag(combined.substr(nonceBytes + cipherBytes));
    CipherContext context(EVP_CIPHER_CTX_new());
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int written = 0;
    int finalWritten = 0;
    const bool opened =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(encryptionKey_.data()),
                           bytes) == 1 &&
        EVP_DecryptUpdate(context.get(), out, &written, bytes + nonceBytes, static_cast<int>(cipherBytes)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), out + written, &finalWritten) == 1;
    if (!opened) return std::nullopt;
    return plaintext;
}

bool InputOutputLogStore::beginsLikeARecordOfThisKey(std::string_view combined) const {
    const std::size_t cipherBytes = combined.size() - nonceBytes - tagBytes;
    if (cipherBytes == 0) return true;  // no writer seals an empty record: damage whatever the key
    // The first block of the ciphertext, decrypted as GCM does (its first counter after the one
    // that masks the tag), without the tag: looked at here, never used as data.
    unsigned char counter[16] = {};
    std::memcpy(counter, combined.data(), nonceBytes);
    counter[15] = 2;
    unsigned char start[16];
    int written = 0;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr,
                           reinterpret_cast<const unsigned char*>(encryptionKey_.data()), counter) != 1 ||
        EVP_DecryptUpdate(context.get(), start, &written,
                          reinterpret_cast<const unsigned char*>(combined.data()) + nonceBytes,
                          static_cast<int>(std::min<std::size_t>(sizeof start, cipherBytes))) != 1 ||
        written < 1)
        return false;
    // A record's JSON begins with '{' and a key in plain ASCII; another key gives random bytes.
    return start[0] == '{' && std::all_of(start + 1, start + written, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

InputOutputLogRecord InputOutputLogStore::open(std::string_view line) const {
    requireKey();
    const auto combined = base64::decode(line);
    if (!combined) throw InputOutputLogStoreError(InputOutputLogStoreError::Code::corruptLine);
    if (combined->size() < nonceBytes + tagBytes) throw InputOutputLogDecryptionError();
    const auto plaintext = decrypt(*combined);
    if (!plaintext) throw InputOutputLogDecryptionError();
    return InputOutputLogRecord::decode(*plaintext);
}

void InputOutputLogStore::requireKey() const {
    if (encryptionKey_.size() != keyBytes)
        throw InputOutputLogStoreError(InputOutputLogStoreError::Code::invalidEncryptionKey);
}

void InputOutputLogStore::append(const InputOutputLogRecord& record) {
    std::lock_guard guard(mutex_);
    files::createPrivateDirectories(url_.parent_path());
    std::string line = seal(record.encoded());
    if (line.size() > maximumLineBytes) {
        throw files::FileError("Could not append to the input/output log " + url_.string() + ": the record is " +
                                   std::to_string(line.size()) + " bytes long sealed, more than a line may hold",
                               EFBIG);
    }
    line.push_back('\n');
    files::FileLock lock(lockURL());
    const auto fd = files::openForAppend(url_, "the input/output log");
    auto position = files::appendPosition(fd.get(), url_);
    // One write of the whole line, so lines of concurrent writers never interleave.
    files::appendLines(fd.get(), position, line, url_);
}

struct InputOutputLogStore::Snapshot {
    Descriptor fd;
    std::uint64_t size = 0;
    FileIdentity identity;
};

std::optional<InputOutputLogStore::Snapshot> InputOutputLogStore::snapshotLocked() {
    Snapshot snapshot;
    try {
        snapshot.fd = files::openRegularFile(url_, {.followLinks = false});
    } catch (const files::FileError& error) {
        if (error.errorNumber == ENOENT) return std::nullopt;
        throw;
    }
    struct stat info {};
    if (::fstat(snapshot.fd.get(), &info) != 0) failFile("Could not inspect the input/output log " + url_.string(), errno);
    snapshot.size = static_cast<std::uint64_t>(info.st_size);
    snapshot.identity = identityOf(info);
    return snapshot;
}

std::optional<InputOutputLogStore::Snapshot> InputOutputLogStore::snapshot() {
    std::lock_guard guard(mutex_);
    if (!fileExists(url_)) return std::nullopt;
    // Under the lock the file ends with a whole line; what is appended later is not read.
    files::FileLock lock(lockURL());
    return snapshotLocked();
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readStrict(const InputOutputLogQuery& query) {
    std::vector<InputOutputLogRecord> records;
    auto taken = snapshot();
    if (!taken) return records;
    files::forEachLine(taken->fd.get(), url_, maximumLineBytes, [&](std::optional<std::string_view> line) {
        if (!line) throw InputOutputLogStoreError(InputOutputLogStoreError::Code::corruptLine);
        if (line->empty()) return true;
        auto record = open(*line);
        if (wanted(record, query)) records.push_back(std::move(record));
        return true;
    }, taken->size);
    return records;
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readRecords() { return readStrict({}); }

std::vector<InputOutputLogRecord> InputOutputLogStore::readRecords(std::string_view matchingSessionID) {
    return readStrict({.sessionID = std::string(matchingSessionID)});
}

InputOutputLogScan InputOutputLogStore::scanLenient(const Snapshot& snapshot, const OpenedLine& opened,
                                                    const ForeignLine& foreign) const {
    InputOutputLogScan scan;
    files::forEachLine(snapshot.fd.get(), url_, maximumLineBytes, [&](std::optional<std::string_view> line) {
        if (line && line->empty()) return true;
        // Every line would count as damaged: say what is wrong instead.
        requireKey();
        // Longer than any line written, not Base64, or too short to hold nonce and tag.
        const auto combined = line ? base64::decode(*line) : std::nullopt;
        if (!combined || combined->size() < nonceBytes + tagBytes) {
            ++scan.damagedLines;
            return true;
        }
        const auto plaintext = decrypt(*combined);
        if (!plaintext && beginsLikeARecordOfThisKey(*combined)) {
            ++scan.damagedLines;  // a line of this key cut short or altered
            return true;
        }
        if (!plaintext) {
            ++scan.foreignLines;
            return !foreign || foreign(*line);
        }
        std::optional<InputOutputLogRecord> record;
        try {
            record = InputOutputLogRecord::decode(*plaintext);
        } catch (const std::exception&) {
            ++scan.damagedLines;  // sealed with this key, yet no record
            return true;
        }
        ++scan.openedLines;
        return opened(*line, std::move(*record));
    }, snapshot.size);
    return scan;
}

InputOutputLogScan InputOutputLogStore::forEachRecord(const InputOutputLogQuery& query,
                                                      const std::function<bool(InputOutputLogRecord&&)>& body) {
    auto taken = snapshot();
    if (!taken) return {};
    return scanLenient(*taken, [&](std::string_view, InputOutputLogRecord&& record) {
        return !wanted(record, query) || body(std::move(record));
    });
}

InputOutputLogRead InputOutputLogStore::readRecordsSkippingDamaged(const InputOutputLogQuery& query) {
    InputOutputLogRead read;
    static_cast<InputOutputLogScan&>(read) = forEachRecord(query, [&](InputOutputLogRecord&& record) {
        read.records.push_back(std::move(record));
        return true;
    });
    return read;
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readDecodableRecords() {
    // With a key of the wrong length every line is skipped.
    if (encryptionKey_.size() != keyBytes) return {};
    return readRecordsSkippingDamaged({}).records;
}

void InputOutputLogStore::removeStaleTemporaryFilesLocked() {
    const auto prefix = temporaryPrefix(url_);
    std::error_code error;
    std::filesystem::directory_iterator it(url_.parent_path(), error);
    if (error) return;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
        if (error) return;
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + temporarySuffixBytes) continue;
        Descriptor fd;
        try {
            fd = files::openRegularFile(it->path(), {.followLinks = false, .ownedByUser = true});
        } catch (const files::FileError&) {
            continue;  // not one of ours
        }
        // A running prune holds its file; one that nobody holds was left by a process that ended.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    }
}

void InputOutputLogStore::removeStaleTemporaryFiles() {
    std::lock_guard guard(mutex_);
    if (!fileExists(url_.parent_path())) return;
    files::FileLock lock(lockURL());
    removeStaleTemporaryFilesLocked();
}

std::vector<std::filesystem::path> InputOutputLogStore::unreadableCopies() const {
    const auto prefix = unreadablePrefix(url_);
    std::vector<std::filesystem::path> copies;
    std::error_code error;
    std::filesystem::directory_iterator it(url_.parent_path(), error);
    if (error) return copies;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
        if (error) break;
        if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
    }
    std::sort(copies.begin(), copies.end(), [&](const auto& a, const auto& b) {
        const auto dayA = setAsideDay(a, url_), dayB = setAsideDay(b, url_);
        if (dayA != dayB) return dayA < dayB;
        const auto nameA = a.filename().string(), nameB = b.filename().string();
        return nameA.size() != nameB.size() ? nameA.size() < nameB.size() : nameA < nameB;
    });
    return copies;
}

bool InputOutputLogStore::usesKey(std::string_view key) const {
    return key.size() == encryptionKey_.size() && CRYPTO_memcmp(key.data(), encryptionKey_.data(), key.size()) == 0;
}

void InputOutputLogStore::removeExpiredUnreadableCopiesLocked(dates::TimePoint now) {
    // Every record in a copy has expired by then, however long the retention it was written with.
    double longest = 0;
    for (const auto each : retention::allCases()) longest = std::max(longest, retention::durationSeconds(each).value_or(0));
    for (const auto& kept : unreadableCopies()) {
        const auto day = setAsideDay(kept, url_);
        if (!day) continue;  // not a name this store gave
        if (*day + std::chrono::hours(24) + std::chrono::seconds(static_cast<std::int64_t>(longest)) >= now) continue;
        if (::unlink(kept.c_str()) != 0 && errno != ENOENT) failFile("Could not remove " + kept.string(), errno);
    }
}

std::filesystem::path InputOutputLogStore::setAsideLocked(const Snapshot& snapshot, dates::TimePoint now) {
    // A copy kept earlier may hold the only records of a key that comes back: never replaced,
    // a later one of the same day takes the next free number.
    const auto name = unreadablePrefix(url_) + utcDate(now);
    std::filesystem::path target = url_.parent_path() / name;
    for (int number = 2; !renameWithoutReplacing(url_, target); ++number) {
        target = url_.parent_path() / (name + "." + std::to_string(number));
    }
    // Lines appended after the snapshot (by a writer with the current key) were moved along.
    if (::truncate(target.c_str(), static_cast<off_t>(snapshot.size)) != 0 ||
        ::chmod(target.c_str(), 0600) != 0)
        failFile("Could not keep " + target.string(), errno);
    return target;
}

InputOutputLogPrune InputOutputLogStore::pruneExpired(dates::TimePoint now, bool includeUntilQuit,
                                                      std::stop_token stop) {
    InputOutputLogPrune result;
    // 1. Under the lock: stale temporary files go, a snapshot and this prune's own file.
    std::optional<Snapshot> taken;
    std::optional<TemporaryFile> replacement;
    {
        std::lock_guard guard(mutex_);
        if (!fileExists(url_)) return result;
        files::FileLock lock(lockURL());
        removeStaleTemporaryFilesLocked();
        removeExpiredUnreadableCopiesLocked(now);
        taken = snapshotLocked();
        if (!taken) return result;
        if (taken->size > 0) requireKey();
        replacement.emplace(url_);
    }

    // 2. Without it, line by line: what stays is copied as it is, and so is every line sealed with
    // another key (its expiry cannot be read here). Appends go on meanwhile. Such lines are only
    // counted until one line opens (a log of which none opens is set aside whole, not copied);
    // when one does after them, the scan starts again, carrying them over in their place.
    bool carryForeign = false;
    bool seenForeign = false;
    bool startAgain = false;
    const auto opened = [&](std::string_view line, InputOutputLogRecord&& record) {
        if (stop.stop_requested()) return false;
        if (!carryForeign) {
            startAgain = seenForeign;
            if (startAgain) return false;
            carryForeign = true;
        }
        if (stillKept(record, now, includeUntilQuit)) {
            replacement->write(line);
        } else {
            ++result.removedRecords;
        }
        return true;
    };
    const auto foreign = [&](std::string_view line) {
        seenForeign = true;
        if (carryForeign) replacement->write(line);
        return !stop.stop_requested();
    };
    auto scan = scanLenient(*taken, opened, foreign);
    if (startAgain && !stop.stop_requested()) {
        carryForeign = true;
        if (::lseek(taken->fd.get(), 0, SEEK_SET) != 0) failFile("Could not read the input/output log " + url_.string(), errno);
        scan = scanLenient(*taken, opened, foreign);
    }
    if (stop.stop_requested()) return {.cancelled = true};
    result.damagedLines = scan.damagedLines;
    result.foreignLines = scan.foreignLines;
    const bool unreadable = scan.unreadable();
    if (!unreadable && result.removedRecords == 0 && result.damagedLines == 0) return result;  // nothing to change

    // 3. Under the lock again: carry over what was appended since, then swap.
    std::lock_guard guard(mutex_);
    files::FileLock lock(lockURL());
    std::optional<Snapshot> current;
    try {
        current = snapshotLocked();
    } catch (const files::FileError&) {
        return {};  // replaced by something else meanwhile: this prune is moot
    }
    // Reset, rewritten by someone else, or shorter than what was read: this prune is moot.
    if (!current || !(current->identity == taken->identity) || current->size < taken->size) {
        return InputOutputLogPrune{};
    }
    replacement->copyFrom(current->fd.get(), static_cast<off_t>(taken->size), url_);
    if (unreadable) {
        // A key that does not open one line of the log is no reason to delete it: the right
        // key may come back.
        result.setAside = setAsideLocked(*taken, now);
        result.damagedLines = 0;
        result.foreignLines = 0;
        if (replacement->written() > 0) replacement->moveTo(url_);
        return result;
    }
    if (replacement->written() == 0) {
        resetLocked();
        return result;
    }
    replacement->moveTo(url_);
    return result;
}

void InputOutputLogStore::rewriteLocked(const std::vector<InputOutputLogRecord>& records) {
    if (records.empty()) {
        resetLocked();
        return;
    }
    std::string buffer;
    for (const auto& record : records) {
        buffer += seal(record.encoded());
        buffer.push_back('\n');
    }
    // The temporary file is created 0600 and renamed over the old one (or over a link, never through it).
    files::writeAtomically(url_, buffer, 0600);
}

void InputOutputLogStore::rewrite(const std::vector<InputOutputLogRecord>& records) {
    std::lock_guard guard(mutex_);
    if (records.empty() && !fileExists(url_)) return;
    files::createPrivateDirectories(url_.parent_path());
    files::FileLock lock(lockURL());
    rewriteLocked(records);
}

void InputOutputLogStore::resetLocked() {
    if (::unlink(url_.c_str()) != 0 && errno != ENOENT)
        failFile("Could not remove the input/output log " + url_.string(), errno);
}

void InputOutputLogStore::reset() {
    std::lock_guard guard(mutex_);
    if (!fileExists(url_)) return;
    files::FileLock lock(lockURL());
    resetLocked();
}

}  // namespace corvane
