#include "harness/core/continuity/continuity_store.hpp"

#include "harness/core/date.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/continuity/continuity_journal.hpp"
#include "harness/core/continuity/thread_provenance.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wayloft {
namespace {

ContinuityState newState(const Uuid& sessionID, const std::filesystem::path& repository) {
    return ContinuityState{
        {"schema_version", WayloftContinuityStore::schemaVersion},
        {"logical_session_id", sessionID.lower()},
        {"repository", repository.string()},
        {"worktree", repository.string()},
        {"evidence", boost::json::array()},
        {"intent", boost::json::array()},
        {"notes", boost::json::array()},
        {"harness_bindings", boost::json::array()},
        {"revision", 0},
        {"navigator", boost::json::object{{"mode", "active"}, {"status", "ready"}}},
        {"usage", boost::json::object{{"lead", "unavailable"},
                                      {"navigator", boost::json::array()},
                                      {"accounting", "unavailable"}}},
    };
}

// Every reader takes "state.json" only within the state cap, so the writer keeps it there: the
// oldest records go first, evidence before notes before intent, then the oldest usage
// receipts. `size` is the state's written length; each record's share is its own written
// length and the comma before the next.
void fitWithinStateCap(ContinuityState& state, std::size_t size) {
    auto dropOldest = [&](boost::json::array& list) {
        while (size > files::kStateFileBytes && !list.empty()) {
            const std::size_t share = writeJSON(list.front(), {.sortedKeys = true}).size() + (list.size() > 1 ? 1 : 0);
            size -= std::min(size, share);
            list.erase(list.begin());
        }
    };
    for (std::string_view key : {"evidence", "notes", "intent"})
        if (auto* list = state.if_contains(key); list && list->is_array()) dropOldest(list->get_array());
    if (auto* usage = state.if_contains("usage"); usage && usage->is_object())
        if (auto* receipts = usage->get_object().if_contains("navigator"); receipts && receipts->is_array())
            dropOldest(receipts->get_array());
}

}  // namespace

std::string continuityTimestamp() { return iso8601(std::chrono::system_clock::now()); }

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::filesystem::path standardized = standardizedPath(path);
    std::error_code ignored;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(standardized, ignored);
    if (resolved.empty()) return standardized;
    return standardizedPath(resolved);
}

ContinuitySessionLock::ContinuitySessionLock(const std::filesystem::path& sessionDirectory) {
    files::createPrivateDirectories(sessionDirectory);
    std::filesystem::path lockFile = sessionDirectory / "state.lock";
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw WayloftError::commandFailed("Unable to open continuity lock");
    int result;
    do result = ::flock(fd_, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd_);
        fd_ = -1;
        throw WayloftError::commandFailed("Unable to lock continuity session");
    }
}

ContinuitySessionLock::~ContinuitySessionLock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

WayloftContinuityStore::WayloftContinuityStore(WayloftPaths paths, CommandRunning& runner)
    : paths_(std::move(paths)), runner_(runner) {}

std::filesystem::path WayloftContinuityStore::continuityDirectory() const { return paths_.root() / "continuity"; }

std::filesystem::path WayloftContinuityStore::sessionDirectory(const Uuid& sessionID) const {
    return continuityDirectory() / sessionID.lower();
}

std::filesystem::path WayloftContinuityStore::file(const Uuid& sessionID, std::string_view name) const {
    return sessionDirectory(sessionID) / name;
}

ContinuityState WayloftContinuityStore::loadState(const Uuid& sessionID) const {
    return loadState(sessionID, sessionDirectory(sessionID));
}

ContinuityState WayloftContinuityStore::loadState(const Uuid& sessionID, const std::filesystem::path& directory) const {
    std::filesystem::path path = directory / "state.json";
    boost::json::value parsed;
    try {
        parsed = readJSONFile(path, files::kStateFileBytes);
    } catch (const files::FileReadError& error) {
        // A state that an older writer let grow past the cap is rebuilt from its journal, as a
        // lost one is; the next save writes it back within the cap.
        if (error.reason() != files::FileReadError::Reason::tooLarge) throw;
        ContinuityState rebuilt = replayJournal({}, directory / "journal.jsonl");
        if (!rebuilt.contains("journal_cursor")) throw;
        parsed = std::move(rebuilt);
    }
    if (!parsed.is_object()) throw WayloftError::invalidJSON(path.string());
    ContinuityState state = std::move(parsed.get_object());

    std::optional<std::int64_t> schema;
    if (const auto* value = state.if_contains("schema_version")) schema = integerOf(*value);
    if (schema && *schema != 1 && *schema != 2)
        throw WayloftError::invalidJSON("unsupported continuity schema " + std::to_string(*schema));
    if (!schema || *schema == 1) {
        state["schema_version"] = schemaVersion;
        // Copied first: inserting "worktree" may grow the object and move the value it points at.
        if (const auto* repository = state.if_contains("repository")) {
            boost::json::value worktree = *repository;
            state["worktree"] = std::move(worktree);
        } else {
            state.erase("worktree");
        }
        boost::json::array bindings;
        if (const auto* engine = state.if_contains("engine_session_id"); engine && engine->is_string()) {
            bindings.push_back(boost::json::object{
                {"harness", "opencode"},
                {"session_id", engine->get_string()},
                {"attribution_session_id", sessionID.lower()},
                {"last_seen_at", textOr(state, "updated_at", continuityTimestamp())},
            });
        }
        state["harness_bindings"] = std::move(bindings);
    }
    if (!state.contains("logical_session_id")) state["logical_session_id"] = sessionID.lower();
    for (std::string_view key : {"evidence", "intent", "notes", "harness_bindings"})
        if (!state.contains(key)) state[key] = boost::json::array();
    if (!state.contains("revision")) state["revision"] = 0;
    return state;
}

ContinuityState WayloftContinuityStore::loadOrCreate(const Uuid& sessionID,
                                                     const std::filesystem::path& repository) const {
    std::error_code error;
    if (std::filesystem::exists(file(sessionID, "state.json"), error))
        return recoverJournal(loadState(sessionID), sessionID);
    return recoverJournal(newState(sessionID, repository), sessionID);
}

boost::json::object WayloftContinuityStore::appendRecord(ContinuityState& state, const Uuid& sessionID,
                                                         std::string_view collection,
                                                         boost::json::object payload) const {
    const std::int64_t revision = integerOr(state, "revision", 0) + 1;
    const std::string now = continuityTimestamp();
    const std::string id = Uuid::random().lower();
    payload["id"] = id;
    payload["collection"] = collection;
    payload["revision"] = revision;
    payload["at"] = now;
    boost::json::object metadata = state;
    for (auto key : kUnjournaledKeys) metadata.erase(key);
    payload["state_metadata"] = std::move(metadata);

    files::createPrivateDirectories(sessionDirectory(sessionID));
    std::filesystem::path journal = file(sessionID, "journal.jsonl");
    // Opened as the reader opens it: a FIFO answers at once, and only a regular file is written.
    int fd = ::open(journal.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        throw WayloftError::commandFailed("Unable to open continuity journal " + journal.string() + ": " +
                                          std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw WayloftError::commandFailed("Unable to open continuity journal " + journal.string() +
                                          ": it is not a regular file");

    // A line cut short by a crash gets its line feed first, so this line stands alone.
    // Only the last byte is read, however long the journal has grown.
    char last = '\n';
    off_t start = info.st_size;
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 &&
        last != '\n') {
        if (::write(fd, "\n", 1) != 1) throw WayloftError::commandFailed("Unable to delimit continuity journal");
        ++start;
    }
    // The state knows where this line ends only when it knew the whole journal before it; else
    // the next load reads the whole journal again.
    const bool heldWhole = info.st_size == 0 || integerOr(state, "journal_offset", -1) == info.st_size;

    std::string line = writeJSON(payload);
    // Recovery passes over longer lines, so none is written.
    if (line.size() > files::kJournalLineBytes)
        throw WayloftError::commandFailed("Continuity record is larger than " + files::sizeText(files::kJournalLineBytes));
    line += '\n';
    ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 || static_cast<std::size_t>(written) != line.size())
        throw WayloftError::commandFailed("Unable to append continuity journal");
    if (::fsync(fd) != 0) throw WayloftError::commandFailed("Unable to sync continuity journal");

    payload.erase("state_metadata");
    if (collection != "metadata") {
        boost::json::array list = objectsIn(state, collection);
        list.push_back(payload);
        keepLast(list, kKeptRecords);
        state[collection] = std::move(list);
    }
    state["revision"] = revision;
    state["updated_at"] = now;
    state["journal_cursor"] = id;
    if (heldWhole) state["journal_offset"] = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(line.size());
    else state.erase("journal_offset");
    return payload;
}

void WayloftContinuityStore::save(ContinuityState& state, const Uuid& sessionID) const {
    files::createPrivateDirectories(sessionDirectory(sessionID));
    std::string text = writeJSON(state, {.sortedKeys = true});
    if (text.size() > files::kStateFileBytes) {
        fitWithinStateCap(state, text.size());
        text = writeJSON(state, {.sortedKeys = true});
    }
    const std::filesystem::path path = file(sessionID, "state.json");
    if (text.size() > files::kStateFileBytes)
        throw WayloftError::commandFailed(path.string() + " would be larger than " + files::sizeText(files::kStateFileBytes));
    // The journal is replaced before the state that points into it: killed in between, the old
    // state's offset leads nowhere in the new journal, which is then replayed whole. The offset
    // only shrinks, so the state stays within its cap.
    if (compactJournal(state, file(sessionID, "journal.jsonl"))) text = writeJSON(state, {.sortedKeys = true});
    files::replaceAtomically(path, text);
}

ContinuityState WayloftContinuityStore::recoverJournal(ContinuityState state, const Uuid& sessionID) const {
    return replayJournal(std::move(state), file(sessionID, "journal.jsonl"));
}

}  // namespace wayloft
