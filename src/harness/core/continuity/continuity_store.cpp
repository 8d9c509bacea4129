#include "harness/core/continuity/continuity_store.hpp"

#include "harness/core/date.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/continuity/journal_scan.hpp"
#include "harness/core/continuity/thread_provenance.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>

namespace wayloft {
namespace {

constexpr std::string_view kCollections[] = {"evidence", "intent", "notes"};
// Keys a journal line's copy of the state leaves out.
constexpr std::string_view kUnjournaledKeys[] = {"evidence", "intent", "notes",
                                                 "revision", "updated_at", "journal_cursor"};

boost::json::value parseJSON(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = AnyJSON::kMaxDepth;
    return boost::json::parse(text, {}, options);
}

std::int64_t integerOr(const ContinuityState& state, std::string_view key, std::int64_t fallback) {
    const auto* value = state.if_contains(key);
    if (!value) return fallback;
    return integerOf(*value).value_or(fallback);
}

std::string textOr(const boost::json::object& object, std::string_view key, std::string fallback = {}) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

// The list's objects, in order; nothing else it holds.
boost::json::array objectsIn(const ContinuityState& state, std::string_view key) {
    boost::json::array objects;
    if (const auto* value = state.if_contains(key); value && value->is_array())
        for (const auto& element : value->get_array())
            if (element.is_object()) objects.push_back(element);
    return objects;
}

void keepLast(boost::json::array& list, std::size_t count) {
    if (list.size() > count) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - count));
}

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

// The journal is read through a private read-only mapping: it only grows, and copying tens
// of megabytes into memory first would double what a hook event costs.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = static_cast<std::size_t>(info.st_size);
            readable_ = true;
            if (size_ > 0) {
                void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (mapped == MAP_FAILED) readable_ = false;
                else data_ = mapped;
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool readable() const { return readable_; }
    std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool readable_ = false;
};

bool isUnjournaled(std::string_view key) {
    return std::find(std::begin(kUnjournaledKeys), std::end(kUnjournaledKeys), key) != std::end(kUnjournaledKeys);
}

bool isCollection(std::string_view name) {
    return name == "evidence" || name == "intent" || name == "notes" || name == "metadata";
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
    boost::json::value parsed = readJSONFile(path, files::kStateFileBytes);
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
    int fd = ::open(journal.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw WayloftError::commandFailed("Unable to open continuity journal");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // A line cut short by a crash gets its line feed first, so this line stands alone.
    // Only the last byte is read, however long the journal has grown.
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 &&
        last != '\n') {
        if (::write(fd, "\n", 1) != 1) throw WayloftError::commandFailed("Unable to delimit continuity journal");
    }

    std::string line = writeJSON(payload);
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
    return payload;
}

void WayloftContinuityStore::save(const ContinuityState& state, const Uuid& sessionID) const {
    files::createPrivateDirectories(sessionDirectory(sessionID));
    files::replaceAtomically(file(sessionID, "state.json"), writeJSON(state, {.sortedKeys = true}));
}

ContinuityState WayloftContinuityStore::recoverJournal(ContinuityState state, const Uuid& sessionID) const {
    MappedFile journal(file(sessionID, "journal.jsonl"));
    if (!journal.readable()) return state;
    const std::string_view text = journal.bytes();

    const std::int64_t loadedRevision = integerOr(state, "revision", 0);
    const std::string cursor = textOr(state, "journal_cursor");

    // Only what replay needs is kept of each line; a collection keeps its last 80 records
    // and the set of every identifier it journaled.
    struct Entry {
        std::string id;
        std::int64_t revision;
        std::optional<std::string> at;
        std::optional<boost::json::object> metadata;
    };
    std::vector<Entry> entries;
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> journaled[3];
    // The newest lines of each collection, parsed again at the end.
    std::deque<std::string_view> newest[3];

    // Each line is scanned for its identity alone; only a line that may be replayed is parsed
    // whole. The scan refuses text that is not UTF-8, so a line torn inside a character is
    // skipped like any other broken line.
    bool cursorSeen = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        auto facts = scanJournalLine(line);
        if (!facts || !facts->id) continue;
        if (!seen.insert(*facts->id).second) continue;
        if (!facts->collection || !isCollection(*facts->collection)) continue;

        Entry entry{*facts->id, facts->revision.value_or(0), facts->at, std::nullopt};
        // A line's copy of the state counts only when it may be replayed: after the cursor,
        // or, while the cursor has not shown up, from the loaded revision on.
        if (cursorSeen || entry.revision >= loadedRevision) {
            boost::json::value record = parseJSON(line);
            if (auto* metadata = record.get_object().if_contains("state_metadata"); metadata && metadata->is_object())
                entry.metadata = std::move(metadata->get_object());
        }
        if (!cursor.empty() && entry.id == cursor) cursorSeen = true;
        for (std::size_t c = 0; c < 3; ++c) {
            if (*facts->collection != kCollections[c]) continue;
            journaled[c].insert(entry.id);
            newest[c].push_back(line);
            if (newest[c].size() > kKeptRecords) newest[c].pop_front();
        }
        entries.push_back(std::move(entry));
    }

    for (std::size_t c = 0; c < 3; ++c) {
        boost::json::array kept;
        for (auto& element : objectsIn(state, kCollections[c])) {
            const auto* id = element.get_object().if_contains("id");
            if (id && id->is_string() && journaled[c].count(std::string(id->get_string()))) continue;
            kept.push_back(std::move(element));
        }
        for (std::string_view line : newest[c]) {
            boost::json::value record = parseJSON(line);
            record.get_object().erase("state_metadata");
            kept.push_back(std::move(record));
        }
        keepLast(kept, kKeptRecords);
        state[kCollections[c]] = std::move(kept);
    }

    std::optional<std::size_t> cursorAt;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!cursor.empty() && entries[i].id == cursor) cursorAt = i;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        bool replay = cursorAt ? i > *cursorAt : entry.revision >= loadedRevision;
        // A line's copy of the state never holds the six keys recovery derives itself; one that
        // does (written by hand, or by something else) must not undo what was rebuilt above.
        if (replay && entry.metadata)
            for (auto& member : *entry.metadata)
                if (!isUnjournaled(member.key())) state[member.key()] = std::move(member.value());
        state["revision"] = std::max(integerOr(state, "revision", 0), entry.revision);
        if (entry.at && textOr(state, "updated_at") < *entry.at) state["updated_at"] = *entry.at;
    }
    if (!entries.empty()) state["journal_cursor"] = entries.back().id;
    return state;
}

}  // namespace wayloft
