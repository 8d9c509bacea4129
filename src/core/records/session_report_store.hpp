#pragma once
// The session journal: one JSON event per line, shared by every process of the
// user, serialised by an flock on "<journal>.lock". The active file is archived
// before an append would take it past maximumFileBytes. Every operation blocks
// the calling thread (the lock included): call from a worker, never an event loop.
#include "core/platform/files.hpp"
#include "core/records/session_report_event.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

class SessionReportStore {
public:
    static constexpr std::uint64_t maximumFileBytes = 8388608;
    // The largest line written (line feed included) and the largest line content read.
    static constexpr std::size_t maximumEventBytes = 65536;

    // CORVANE_SESSION_REPORT_PATH when set and not empty, else
    // ${XDG_DATA_HOME:-~/.local/share}/Corvane/session-report.jsonl.
    static std::filesystem::path defaultURL();
    static std::filesystem::path lockURL(const std::filesystem::path& journal);

    // Throws files::FileError on a directory, lock, rename, open or write failure.
    // A line longer than maximumEventBytes is dropped without an error.
    static void append(const SessionReportEvent& event, const std::filesystem::path& journal);
    // Several events in order under one lock (the journal writer batches what queued up).
    static void append(const std::vector<const SessionReportEvent*>& events, const std::filesystem::path& journal);
    // The journal's events, then each archive's, first occurrence of an id wins.
    // Empty (and nothing created) when the journal's folder does not exist.
    static std::vector<SessionReportEvent> readEvents(const std::filesystem::path& journal);
    static std::vector<SessionReportEvent> readEvents() { return readEvents(defaultURL()); }
    // The same events one at a time, without holding them all (readers that filter or
    // aggregate). `sizeHint`, when given, first receives a rough upper bound of the count.
    // The body runs under the journal lock: it must not call another operation here.
    static void forEachEvent(const std::filesystem::path& journal,
                             const std::function<void(SessionReportEvent&&)>& body,
                             const std::function<void(std::uint64_t)>& sizeHint = {});
    // Removes the journal and its archives; the lock file and the folder stay.
    static void reset(const std::filesystem::path& journal);

    static std::filesystem::path freshArchiveURL(const std::filesystem::path& journal);
    // Existing archives, sorted by file name.
    static std::vector<std::filesystem::path> archiveURLs(const std::filesystem::path& journal);
    // The active journal (when a file is there) followed by the archives.
    static std::vector<std::filesystem::path> journalFiles(const std::filesystem::path& journal);

    // Runs `body` holding the journal lock. Not re-entrant: the body must not call
    // another operation of this class on the same journal.
    template <typename Body>
    static auto withJournalLock(const std::filesystem::path& journal, Body&& body) -> std::invoke_result_t<Body> {
        files::createPrivateDirectories(directoryOf(journal));
        files::FileLock lock(lockURL(journal));
        return std::forward<Body>(body)();
    }

    // The writer of one process: keeps the lock file and the journal open between appends
    // and looks again only when another process may have changed them (an archived or
    // replaced journal, a replaced lock file, a line it did not write itself).
    class Appender {
    public:
        explicit Appender(std::filesystem::path journal);
        ~Appender();
        Appender(const Appender&) = delete;
        Appender& operator=(const Appender&) = delete;
        // Appends in order under one lock; throws files::FileError like append().
        void append(const std::vector<const SessionReportEvent*>& events);
        // Takes the journal lock only if nobody holds it (false then, nothing changed);
        // a true answer must be followed by appendHeld(), which writes and releases it.
        bool tryLock();
        void appendHeld(const std::vector<const SessionReportEvent*>& events);
        // Gives back a lock taken by tryLock() without appending.
        void release();

    private:
        bool lock(bool wait);
        void writeHeld(const std::vector<std::string>& lines);
        void openLock();
        void openJournal();
        void closeAll();

        std::filesystem::path journal_;
        int lockFD_ = -1;
        int journalFD_ = -1;
        std::uint64_t lockDevice_ = 0, lockInode_ = 0;
        std::uint64_t journalDevice_ = 0, journalInode_ = 0;
        std::optional<std::uint64_t> endWritten_;  // the size after our last write
    };

    // Reads `file` in chunks and hands each line (without its line feed) to `body`;
    // an over-long line arrives as nullopt. Throws files::FileError on open or read failures,
    // and for anything but a regular file, naming the file as `subject` and its path.
    static void forEachLine(const std::filesystem::path& file,
                            const std::function<void(std::optional<std::string_view>)>& body,
                            std::string_view subject = "the session journal");

    static std::uint64_t totalBytes(const std::vector<std::filesystem::path>& files);
    // The folder holding the journal ("." for a bare file name).
    static std::filesystem::path directoryOf(const std::filesystem::path& journal);
    // The journal's file name without its last extension.
    static std::string baseName(const std::filesystem::path& journal);
    // "<base>.archive.jsonl" or "<base>.archive.*.jsonl".
    static bool isArchiveName(std::string_view name, std::string_view base);
};

}  // namespace corvane
