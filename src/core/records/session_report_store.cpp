/*
 * Implements the shared session journal on disk: an active JSONL file plus archives named after
 * its base, serialised by an flock on a separate lock file. Writers go through Appender. It
 * encodes the lines first, takes the lock, checks that its cached descriptors still name the
 * current lock file and journal, then appends. When the next line would pass maximumFileBytes, it
 * first renames the journal to a fresh archive. Readers and reset run inside withJournalLock, and
 * forEachEvent passes each id only once.
 */
#include "core/records/session_report_store.hpp"

#include "core/format/text.hpp"
#include "core/platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace corvane {
namespace {

// Bytes assumed per line to turn file sizes into an event estimate, e.g. 8,388,608 bytes / 160 =
// 52,428 events.
constexpr std::uint64_t minimumLineBytesEstimate = 160;
// Caps the reservation at 1,048,576 events however large the files are.
constexpr std::uint64_t maximumReserveEvents = 1 << 20;

// An errno of 0 becomes EIO, so a FileError always carries a nonzero error code.
[[noreturn]] void fail(const std::string& message, int error) {
    throw files::FileError(message, error == 0 ? EIO : error);
}

struct UuidHash {
    // Hashes the id's raw bytes as a string view so that Uuid can key an unordered_set.
    std::size_t operator()(const Uuid& id) const noexcept {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    }
};

}  // namespace

std::filesystem::path SessionReportStore::defaultURL() {
    // An empty variable counts as unset and falls back to the default location.
    if (auto value = paths::environment("CORVANE_SESSION_REPORT_PATH"); value && !value->empty()) {
        return std::filesystem::path(*value);
    }
    return paths::applicationSupportDirectory() / "session-report.jsonl";
}

std::filesystem::path SessionReportStore::lockURL(const std::filesystem::path& journal) {
    // Appends to the whole name, e.g. "session-report.jsonl" gives "session-report.jsonl.lock".
    return std::filesystem::path(journal.string() + ".lock");
}

std::filesystem::path SessionReportStore::directoryOf(const std::filesystem::path& journal) {
    auto directory = journal.parent_path();
    // A bare file name has an empty parent, which directory iteration and is_directory cannot use,
    // so "." stands in.
    return directory.empty() ? std::filesystem::path(".") : directory;
}

std::string SessionReportStore::baseName(const std::filesystem::path& journal) {
    // For "session-report.jsonl" this gives "session-report", the prefix of every archive name.
    return journal.filename().stem().string();
}

bool SessionReportStore::isArchiveName(std::string_view name, std::string_view base) {
    const std::string prefix = std::string(base) + ".archive";
    if (name == prefix + ".jsonl") return true;
    return text::hasPrefix(name, prefix + ".") && text::hasSuffix(name, ".jsonl");
}

std::filesystem::path SessionReportStore::freshArchiveURL(const std::filesystem::path& journal) {
    // A random id in the name gives each rename a new target that still matches isArchiveName.
    return journal.parent_path() / (baseName(journal) + ".archive." + Uuid::random().lower() + ".jsonl");
}

std::vector<std::filesystem::path> SessionReportStore::archiveURLs(const std::filesystem::path& journal) {
    const auto directory = directoryOf(journal);
    const auto base = baseName(journal);
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    // An unreadable folder yields no archives rather than an error; a later iteration error stops
    // the scan but keeps what was collected.
    if (error) return {};
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        // Hidden entries and directories are skipped; links and other non-regular entries are
        // kept, so reading them fails with a reason.
        if (name.empty() || name.front() == '.') continue;
        if (!isArchiveName(name, base)) continue;
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        names.push_back(name);
    }
    // Sorting gives the same archive order on every call.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> result;
    result.reserve(names.size());
    // Joined to parent_path rather than directoryOf, so the results keep the journal's own
    // relative or absolute form.
    for (const auto& name : names) result.push_back(journal.parent_path() / name);
    return result;
}

std::vector<std::filesystem::path> SessionReportStore::journalFiles(const std::filesystem::path& journal) {
    std::vector<std::filesystem::path> files;
    // Anything at the journal's place is read, so that a folder or a FIFO there fails the read
    // with its reason rather than passing for an empty history.
    struct stat info {};
    // A stat failure other than ENOENT, such as EACCES, also keeps the path so that the later read
    // reports it.
    if (::stat(journal.c_str(), &info) == 0 || errno != ENOENT) files.push_back(journal);
    for (auto& archive : archiveURLs(journal)) files.push_back(std::move(archive));
    return files;
}

void SessionReportStore::append(const SessionReportEvent& event, const std::filesystem::path& journal) {
    append(std::vector<const SessionReportEvent*>{&event}, journal);
}

void SessionReportStore::append(const std::vector<const SessionReportEvent*>& events,
                                const std::filesystem::path& journal) {
    // A temporary Appender opens, locks, writes and, in its destructor, closes everything for each
    // call.
    Appender(journal).append(events);
}

SessionReportStore::Appender::Appender(std::filesystem::path journal) : journal_(std::move(journal)) {}

SessionReportStore::Appender::~Appender() { closeAll(); }

void SessionReportStore::Appender::closeAll() {
    // Closing the lock descriptor drops the flock; endWritten_ is cleared because it describes a
    // descriptor that is gone.
    if (journalFD_ >= 0) ::close(journalFD_);
    if (lockFD_ >= 0) ::close(lockFD_);  // releases the lock too
    journalFD_ = lockFD_ = -1;
    endWritten_.reset();
}

void SessionReportStore::Appender::openLock() {
    files::createPrivateDirectories(directoryOf(journal_));
    const auto path = lockURL(journal_);
    // O_NOFOLLOW refuses a lock file that is a symbolic link. The device and inode recorded below
    // let lock() notice a replaced file.
    lockFD_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFD_ < 0) fail("Could not open the lock file " + path.string(), errno);
    struct stat info {};
    if (::fstat(lockFD_, &info) != 0) fail("Could not examine the lock file " + path.string(), errno);
    lockDevice_ = info.st_dev;
    lockInode_ = info.st_ino;
}

void SessionReportStore::Appender::openJournal() {
    // The cached end size belongs to the previous file, so it is cleared along with the old
    // descriptor.
    if (journalFD_ >= 0) ::close(journalFD_);
    journalFD_ = -1;
    endWritten_.reset();
    journalFD_ = files::openForAppend(journal_, "the session journal").release();
    struct stat info {};
    if (::fstat(journalFD_, &info) != 0) fail("Could not examine the session journal " + journal_.string(), errno);
    journalDevice_ = info.st_dev;
    journalInode_ = info.st_ino;
}

namespace {

// The line feed is added before the size check, so the limit includes it. Over-long lines are
// dropped, and encodedLine may throw for a non-finite real.
std::vector<std::string> encodedLines(const std::vector<const SessionReportEvent*>& events) {
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const auto* event : events) {
        std::string line = event->encodedLine();
        line.push_back('\n');
        if (line.size() > SessionReportStore::maximumEventBytes) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

void SessionReportStore::Appender::append(const std::vector<const SessionReportEvent*>& events) {
    auto lines = encodedLines(events);
    // With nothing to write, no lock is taken and no file is created.
    if (lines.empty()) return;
    lock(true);
    writeHeld(lines);
}

bool SessionReportStore::Appender::tryLock() { return lock(false); }

void SessionReportStore::Appender::release() { ::flock(lockFD_, LOCK_UN); }

// An encoding failure would skip writeHeld's guard, so the lock taken by tryLock is released here
// before rethrowing.
void SessionReportStore::Appender::appendHeld(const std::vector<const SessionReportEvent*>& events) {
    std::vector<std::string> lines;
    try {
        lines = encodedLines(events);
    } catch (...) {
        release();
        throw;
    }
    writeHeld(lines);
}

bool SessionReportStore::Appender::lock(bool wait) {
    try {
        // A lock file replaced since we opened ours would not exclude anyone.
        if (lockFD_ >= 0) {
            struct stat info {};
            // stat follows the path; a missing lock file or a different device or inode closes
            // both descriptors, so that openLock opens the file now there.
            if (::stat(lockURL(journal_).c_str(), &info) != 0 ||
                static_cast<std::uint64_t>(info.st_dev) != lockDevice_ ||
                static_cast<std::uint64_t>(info.st_ino) != lockInode_) {
                closeAll();
            }
        }
        if (lockFD_ < 0) openLock();
        // EINTR retries the call; a non-blocking attempt on a held lock returns false with nothing
        // changed.
        while (::flock(lockFD_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            if (!wait && errno == EWOULDBLOCK) return false;
            if (errno != EINTR) fail("Could not lock " + lockURL(journal_).string(), errno);
        }
        return true;
    } catch (...) {
        closeAll();  // start afresh next time
        throw;
    }
}

void SessionReportStore::Appender::writeHeld(const std::vector<std::string>& lines) {
    // The guard releases the lock on every exit. failed stays true unless the write completes, so
    // an exception also closes the descriptors.
    struct Unlock {
        Appender& appender;
        bool failed = true;
        ~Unlock() {
            appender.release();
            if (failed) appender.closeAll();  // start afresh next time
        }
    } unlock{*this};

    // Under the lock: is our descriptor still the journal, and how long is it?
    files::AppendPosition position;
    struct stat info {};
    const bool present = ::stat(journal_.c_str(), &info) == 0;
    // A missing journal, no open descriptor, or a different file at the path (e.g. archived by
    // another process) means reopening and measuring afresh.
    if (!present || journalFD_ < 0 || static_cast<std::uint64_t>(info.st_dev) != journalDevice_ ||
        static_cast<std::uint64_t>(info.st_ino) != journalInode_) {
        openJournal();
        position = files::appendPosition(journalFD_, journal_);
    } else if (!S_ISREG(info.st_mode)) {
        fail("The session journal is not a regular file: " + journal_.string(), EINVAL);
    } else if (endWritten_ && *endWritten_ == static_cast<std::uint64_t>(info.st_size)) {
        position.size = *endWritten_;  // our own last line, whole
    } else {
        position = files::appendPosition(journalFD_, journal_);
    }

    // Lines are gathered and written together until one would take the file past its limit.
    std::string pending;
    for (const auto& line : lines) {
        // One byte is counted for the line feed needed to close a partial last line.
        const std::uint64_t separator = position.endsOpen ? 1 : 0;
        const std::uint64_t projected = position.size + separator + pending.size() + line.size();
        // Rotation happens only if something would precede the line. Example: size 8,380,000 with
        // nothing pending plus a 10,000-byte line gives 8,390,000 > 8,388,608, so the journal is
        // archived first.
        if (position.size + pending.size() > 0 && projected > maximumFileBytes) {
            // Pending lines go into the old file first, since their sizes were counted against it.
            files::appendLines(journalFD_, position, pending, journal_);
            pending.clear();
            const auto archive = freshArchiveURL(journal_);
            if (::rename(journal_.c_str(), archive.c_str()) != 0) {
                fail("Could not archive the session journal " + journal_.string(), errno);
            }
            openJournal();
            position = files::appendPosition(journalFD_, journal_);
        }
        pending += line;
    }
    // Cleared before writing so that a failed write leaves no stale size; position.size, as left
    // by appendLines, is then recorded as the end.
    endWritten_.reset();
    files::appendLines(journalFD_, position, pending, journal_);
    endWritten_ = position.size;
    unlock.failed = false;
}

void SessionReportStore::forEachLine(const std::filesystem::path& file,
                                     const std::function<void(std::optional<std::string_view>)>& body,
                                     std::string_view subject) {
    // Non-regular files are refused here, and `subject` names the file in errors.
    const auto input = files::openRegularFile(file, {.subject = subject});
    files::forEachLine(input.get(), file, maximumEventBytes, [&](std::optional<std::string_view> line) {
        body(line);
        return true;
    });
}

std::uint64_t SessionReportStore::totalBytes(const std::vector<std::filesystem::path>& files) {
    std::uint64_t bytes = 0;
    for (const auto& file : files) {
        std::error_code sizeError;
        // An unreadable size counts as zero, since the total only feeds an estimate.
        const auto size = std::filesystem::file_size(file, sizeError);
        if (!sizeError) bytes += size;
    }
    return bytes;
}

void SessionReportStore::forEachEvent(const std::filesystem::path& journal,
                                      const std::function<void(SessionReportEvent&&)>& body,
                                      const std::function<void(std::uint64_t)>& sizeHint) {
    std::error_code error;
    // A missing folder means nothing is read and nothing is created, because withJournalLock would
    // create the directories.
    if (!std::filesystem::is_directory(directoryOf(journal), error)) return;
    withJournalLock(journal, [&] {
        const auto files = journalFiles(journal);
        const auto estimate = std::min<std::uint64_t>(totalBytes(files) / minimumLineBytesEstimate, maximumReserveEvents);
        if (sizeHint) sizeHint(estimate);
        std::unordered_set<Uuid, UuidHash> seen;
        seen.reserve(estimate);
        for (const auto& file : files) {
            forEachLine(file, [&](std::optional<std::string_view> line) {
                if (!line || line->empty()) return;
                auto event = SessionReportEvent::decodeLine(*line);
                if (!event) return;
                // The journal is read before the archives, so the first copy of an id wins and
                // later duplicates are skipped.
                if (!seen.insert(event->id).second) return;
                body(std::move(*event));
            });
        }
    });
}

std::vector<SessionReportEvent> SessionReportStore::readEvents(const std::filesystem::path& journal) {
    std::vector<SessionReportEvent> events;
    // Growing a vector of large events by doubling costs more than reading them;
    // reserve from the file sizes (pages never touched cost nothing).
    forEachEvent(
        journal, [&](SessionReportEvent&& event) { events.push_back(std::move(event)); },
        [&](std::uint64_t estimate) { events.reserve(estimate); });
    return events;
}

void SessionReportStore::reset(const std::filesystem::path& journal) {
    std::error_code error;
    if (!std::filesystem::is_directory(directoryOf(journal), error)) return;
    withJournalLock(journal, [&] {
        // The journal comes first, then its archives; the lock file is never a target, so the lock
        // stays valid.
        std::vector<std::filesystem::path> targets{journal};
        for (auto& archive : archiveURLs(journal)) targets.push_back(std::move(archive));
        for (const auto& target : targets) {
            struct stat info {};
            // lstat lets a dangling link still be unlinked; paths that do not exist are skipped
            // without error.
            if (::lstat(target.c_str(), &info) != 0) continue;
            if (::unlink(target.c_str()) != 0) fail("Could not remove " + target.string(), errno);
        }
    });
}

}  // namespace corvane
