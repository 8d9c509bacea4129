#include "harness/core/continuity/continuity_store.hpp"

#include "harness/core/date.hpp"
#include "harness/core/error.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/continuity/thread_provenance.hpp"
#include "harness/core/unicode.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::filesystem::path path = file(sessionID, "state.json");
    boost::json::value parsed = parseJSON(files::readWhole(path));
    if (!parsed.is_object()) throw WayloftError::invalidJSON(path.string());
    ContinuityState state = std::move(parsed.get_object());

    std::optional<std::int64_t> schema;
    if (const auto* value = state.if_contains("schema_version")) schema = integerOf(*value);
    if (schema && *schema != 1 && *schema != 2)
        throw WayloftError::invalidJSON("unsupported continuity schema " + std::to_string(*schema));
    if (!schema || *schema == 1) {
        state["schema_version"] = schemaVersion;
        if (const auto* repository = state.if_contains("repository")) state["worktree"] = *repository;
        else state.erase("worktree");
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
    std::string text;
    try {
        text = files::readWhole(file(sessionID, "journal.jsonl"));
    } catch (const std::exception&) {
        return state;
    }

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
    std::deque<boost::json::object> newest[3];

    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A line torn inside a character is skipped like any other broken line.
        if (line.empty() || !unicode::isValidUTF8(line)) continue;
        boost::system::error_code error;
        boost::json::parse_options options;
        options.max_depth = AnyJSON::kMaxDepth;
        boost::json::value parsed = boost::json::parse(line, error, {}, options);
        if (error || !parsed.is_object()) continue;
        boost::json::object& record = parsed.get_object();
        const auto* id = record.if_contains("id");
        if (!id || !id->is_string()) continue;
        std::string identifier(id->get_string());
        if (!seen.insert(identifier).second) continue;
        const auto* collection = record.if_contains("collection");
        if (!collection || !collection->is_string() || !isCollection(collection->get_string())) continue;

        Entry entry{identifier, 0, std::nullopt, std::nullopt};
        if (const auto* revision = record.if_contains("revision")) entry.revision = integerOf(*revision).value_or(0);
        if (const auto* at = record.if_contains("at"); at && at->is_string()) entry.at = std::string(at->get_string());
        if (auto* metadata = record.if_contains("state_metadata"); metadata && metadata->is_object())
            entry.metadata = std::move(metadata->get_object());
        record.erase("state_metadata");
        for (std::size_t c = 0; c < 3; ++c) {
            if (collection->get_string() != kCollections[c]) continue;
            journaled[c].insert(identifier);
            newest[c].push_back(std::move(record));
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
        for (auto& record : newest[c]) kept.push_back(std::move(record));
        keepLast(kept, kKeptRecords);
        state[kCollections[c]] = std::move(kept);
    }

    std::optional<std::size_t> cursorAt;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!cursor.empty() && entries[i].id == cursor) cursorAt = i;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        bool replay = cursorAt ? i > *cursorAt : entry.revision >= loadedRevision;
        if (replay && entry.metadata)
            for (auto& member : *entry.metadata) state[member.key()] = std::move(member.value());
        state["revision"] = std::max(integerOr(state, "revision", 0), entry.revision);
        if (entry.at && textOr(state, "updated_at") < *entry.at) state["updated_at"] = *entry.at;
    }
    if (!entries.empty()) state["journal_cursor"] = entries.back().id;
    return state;
}

}  // namespace wayloft
