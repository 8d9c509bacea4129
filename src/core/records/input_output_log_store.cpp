#include "core/records/input_output_log_store.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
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

// The whole file, or none when there is no file. A link in its place is refused.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, FileIdentity* identity = nullptr) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) failFile("The input/output log " + path.string() + " is a symbolic link", ELOOP);
        failFile("Could not open the input/output log " + path.string(), errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failFile("Could not inspect the input/output log " + path.string(), errno);
    if (!S_ISREG(info.st_mode)) failFile("The input/output log " + path.string() + " is not a regular file", EINVAL);
    if (identity) *identity = {info.st_dev, info.st_ino};
    if (static_cast<std::uintmax_t>(info.st_size) > InputOutputLogStore::maximumFileBytes)
        failFile("The input/output log " + path.string() + " is too large to read", EFBIG);
    std::string contents;
    contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failFile("Could not read the input/output log " + path.string(), errno);
        }
        if (got == 0) break;
        if (contents.size() + static_cast<std::size_t>(got) > InputOutputLogStore::maximumFileBytes)
            failFile("The input/output log " + path.string() + " is too large to read", EFBIG);
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool stillKept(const InputOutputLogRecord& record, dates::TimePoint now, bool includeUntilQuit) {
    if (includeUntilQuit && record.deleteOnQuit) return false;
    return !record.retentionExpiresAt || *record.retentionExpiresAt > now;
}

bool fileExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The bytes from `offset` to the end of an open file.
std::string readFrom(int fd, off_t offset, const std::filesystem::path& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset + static_cast<off_t>(bytes.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            failFile("Could not read the input/output log " + path.string(), errno);
        }
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// A private file beside the records file, removed again unless it was moved into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& beside)
        : path_((beside.parent_path() / ("." + beside.filename().string() + ".tmp-XXXXXX")).string()),
          fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
        if (fd_.get() < 0) failFile("Could not create a temporary file beside " + beside.string(), errno);
    }
    ~TemporaryFile() {
        if (!placed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_.get(); }
    void flush() {
        if (::fsync(fd_.get()) != 0) failFile("Could not flush " + path_ + " to disk", errno);
    }
    void moveTo(const std::filesystem::path& target) {
        if (::fchmod(fd_.get(), 0600) != 0) failFile("Could not set the mode of " + path_, errno);
        flush();
        if (::rename(path_.c_str(), target.c_str()) != 0) failFile("Could not replace " + target.string(), errno);
        placed_ = true;
    }

private:
    std::string path_;
    Descriptor fd_;
    bool placed_ = false;
};

}  // namespace

InputOutputLogStoreError::InputOutputLogStoreError(Code code)
    : std::runtime_error(std::string(messageOf(code))), code_(code) {}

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
    if (encryptionKey_.size() != keyBytes)
        throw InputOutputLogStoreError(InputOutputLogStoreError::Code::invalidEncryptionKey);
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

InputOutputLogRecord InputOutputLogStore::open(std::string_view line) const {
    if (encryptionKey_.size() != keyBytes)
        throw InputOutputLogStoreError(InputOutputLogStoreError::Code::invalidEncryptionKey);
    const auto combined = base64::decode(line);
    if (!combined) throw InputOutputLogStoreError(InputOutputLogStoreError::Code::corruptLine);
    if (combined->size() < nonceBytes + tagBytes) throw InputOutputLogDecryptionError();
    const auto* bytes = reinterpret_cast<const unsigned char*>(combined->data());
    const std::size_t cipherBytes = combined->size() - nonceBytes - tagBytes;
    std::string plaintext(cipherBytes, '\0');
    std::string tag(combined->substr(nonceBytes + cipherBytes));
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
    if (!opened) throw InputOutputLogDecryptionError();
    return InputOutputLogRecord::decode(plaintext);
}

void InputOutputLogStore::append(const InputOutputLogRecord& record) {
    std::lock_guard guard(mutex_);
    files::createPrivateDirectories(url_.parent_path());
    std::string line = seal(record.encoded());
    line.push_back('\n');
    files::FileLock lock(lockURL());
    Descriptor fd(::open(url_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == ELOOP) failFile("The input/output log " + url_.string() + " is a symbolic link", ELOOP);
        failFile("Could not open the input/output log " + url_.string(), errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failFile("Could not inspect the input/output log " + url_.string(), errno);
    if (!S_ISREG(info.st_mode)) failFile("The input/output log " + url_.string() + " is not a regular file", EINVAL);
    if (::fchmod(fd.get(), 0600) != 0) failFile("Could not set the mode of the input/output log " + url_.string(), errno);
    const off_t before = info.st_size;
    // A line left unterminated (a crash, an older writer) must not swallow this record.
    if (before > 0) {
        char last = '\n';
        const ssize_t got = ::pread(fd.get(), &last, 1, before - 1);
        if (got != 1) failFile("Could not read the input/output log " + url_.string(), got < 0 ? errno : EIO);
        if (last != '\n') line.insert(line.begin(), '\n');
    }
    try {
        // One write of the whole line, so lines of concurrent writers never interleave.
        files::writeAll(fd.get(), line);
    } catch (...) {
        // A cut-off line would glue itself to the next record: put the file back as it was.
        while (::ftruncate(fd.get(), before) != 0 && errno == EINTR) {
        }
        throw;
    }
}

std::vector<InputOutputLogRecord> InputOutputLogStore::decodeLines(std::string_view contents, Strictness strictness,
                                                                  std::size_t* damagedLines) const {
    std::vector<InputOutputLogRecord> records;
    for (const auto line : nonEmptyLines(contents)) {
        if (strictness == Strictness::strict) {
            records.push_back(open(line));
            continue;
        }
        try {
            records.push_back(open(line));
        } catch (const std::exception&) {
            // A line that does not open under this key is left out of a lenient read.
            if (damagedLines) ++*damagedLines;
        }
    }
    return records;
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readLocked(Strictness strictness) {
    const auto contents = readWholeFile(url_);
    if (!contents) return {};
    return decodeLines(*contents, strictness);
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readRecords() {
    std::lock_guard guard(mutex_);
    if (!fileExists(url_)) return {};
    files::FileLock lock(lockURL());
    return readLocked(Strictness::strict);
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readRecords(std::string_view matchingSessionID) {
    auto records = readRecords();
    std::erase_if(records, [&](const InputOutputLogRecord& record) {
        return !record.sessionID || !text::equalsIgnoringAsciiCase(*record.sessionID, matchingSessionID);
    });
    return records;
}

InputOutputLogRead InputOutputLogStore::readRecordsSkippingDamaged(std::string_view matchingSessionID) {
    std::optional<std::string> contents;
    {
        std::lock_guard guard(mutex_);
        if (!fileExists(url_)) return {};
        files::FileLock lock(lockURL());
        contents = readWholeFile(url_);
    }
    if (!contents) return {};
    InputOutputLogRead read;
    // Every line would count as damaged: say what is wrong instead.
    if (encryptionKey_.size() != keyBytes && !nonEmptyLines(*contents).empty())
        throw InputOutputLogStoreError(InputOutputLogStoreError::Code::invalidEncryptionKey);
    read.records = decodeLines(*contents, Strictness::lenient, &read.damagedLines);
    std::erase_if(read.records, [&](const InputOutputLogRecord& record) {
        return !record.sessionID || !text::equalsIgnoringAsciiCase(*record.sessionID, matchingSessionID);
    });
    return read;
}

std::vector<InputOutputLogRecord> InputOutputLogStore::readDecodableRecords() {
    std::lock_guard guard(mutex_);
    if (!fileExists(url_)) return {};
    files::FileLock lock(lockURL());
    return readLocked(Strictness::lenient);
}

void InputOutputLogStore::pruneLocked(dates::TimePoint now, bool includeUntilQuit) {
    auto records = readLocked(Strictness::lenient);
    std::erase_if(records, [&](const InputOutputLogRecord& record) { return !stillKept(record, now, includeUntilQuit); });
    rewriteLocked(records);
}

void InputOutputLogStore::pruneExpired(dates::TimePoint now, bool includeUntilQuit) {
    // 1. A snapshot under the lock.
    std::optional<std::string> contents;
    FileIdentity identity;
    {
        std::lock_guard guard(mutex_);
        if (!fileExists(url_)) return;
        files::FileLock lock(lockURL());
        contents = readWholeFile(url_, &identity);
    }
    if (!contents) return;

    // 2. Decrypt, filter and seal afresh without it: appends go on meanwhile.
    auto records = decodeLines(*contents, Strictness::lenient);
    std::erase_if(records, [&](const InputOutputLogRecord& record) { return !stillKept(record, now, includeUntilQuit); });
    std::string buffer;
    for (const auto& record : records) {
        buffer += seal(record.encoded());
        buffer.push_back('\n');
    }
    TemporaryFile replacement(url_);
    files::writeAll(replacement.fd(), buffer);
    replacement.flush();

    // 3. Under the lock again: carry over what was appended since, then swap.
    std::lock_guard guard(mutex_);
    files::FileLock lock(lockURL());
    Descriptor current(::open(url_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0) return;  // reset meanwhile
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) failFile("Could not inspect the input/output log " + url_.string(), errno);
    // Rewritten by someone else meanwhile, or shorter than what was read: this prune is moot.
    if (!(FileIdentity{info.st_dev, info.st_ino} == identity) ||
        static_cast<std::uintmax_t>(info.st_size) < contents->size())
        return;
    const std::string appended = readFrom(current.get(), static_cast<off_t>(contents->size()), url_);
    if (buffer.empty() && appended.empty()) {
        resetLocked();
        return;
    }
    files::writeAll(replacement.fd(), appended);
    replacement.moveTo(url_);
}

std::vector<InputOutputLogRecord> InputOutputLogStore::pruneExpiredThenReadRecords(dates::TimePoint now) {
    std::lock_guard guard(mutex_);
    if (!fileExists(url_)) return {};
    files::FileLock lock(lockURL());
    pruneLocked(now, false);
    return readLocked(Strictness::strict);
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
