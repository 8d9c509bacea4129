#include "harness/core/continuity/continuity_journal.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/continuity/journal_scan.hpp"
#include "harness/core/continuity/thread_provenance.hpp"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

namespace wayloft {
namespace {

constexpr std::string_view kCollections[] = {"evidence", "intent", "notes"};

// A journal line the scan found to be an object.
boost::json::value parseJSON(std::string_view text) {
    boost::system::error_code error;
    boost::json::value parsed = parseKeptJSON(text, error);
    if (error) throw boost::system::system_error(error);
    return parsed;
}

bool isUnjournaled(std::string_view key) {
    return std::find(std::begin(kUnjournaledKeys), std::end(kUnjournaledKeys), key) != std::end(kUnjournaledKeys);
}

bool isCollection(std::string_view name) {
    return name == "evidence" || name == "intent" || name == "notes" || name == "metadata";
}

// Whether the state is at `id` or keeps a record of it: a line after its offset with that
// identifier is an older copy, which only the whole journal places.
bool stateHolds(const ContinuityState& state, const std::string& id) {
    if (textOr(state, "journal_cursor") == id) return true;
    for (std::string_view collection : kCollections)
        for (const auto& element : objectsIn(state, collection))
            if (textOr(element.get_object(), "id") == id) return true;
    return false;
}

// A state's offset is kept only while at most this many lines after it were passed over for
// an identifier claimed before them; past that the next entry reads the whole journal.
constexpr std::size_t kPassedOverAfterOffset = 64;

// Where the line of the state's cursor ends, when the state's offset leads there.
std::optional<std::uint64_t> cursorLineEnd(files::RegularFile& journal, const ContinuityState& state) {
    const auto* offset = state.if_contains("journal_offset");
    const std::string cursor = textOr(state, "journal_cursor");
    if (!offset || cursor.empty()) return std::nullopt;
    const auto end = integerOf(*offset);
    if (!end || *end <= 0) return std::nullopt;
    const auto line = journal.lineEndingAt(static_cast<std::uint64_t>(*end), files::kJournalLineBytes);
    if (!line) return std::nullopt;
    const auto facts = scanJournalLine(*line);
    if (!facts || facts->id != cursor) return std::nullopt;
    return static_cast<std::uint64_t>(*end);
}

// Recovery over the journal: from its start, or only the lines after the end of the cursor's
// line (`after`). Read line by line through the one file reader, so however long the journal
// grew, what is held at once is the records a state keeps and one line; a line longer than a
// journal line may be is passed over like any broken one. Nothing when, after the cursor, a
// line turns up that may be an older copy of one before it: only the whole journal tells.
std::optional<ContinuityState> mergeJournal(ContinuityState state, files::RegularFile& journal,
                                            std::optional<std::uint64_t> after) {
    const std::int64_t loadedRevision = integerOr(state, "revision", 0);
    const std::string cursor = textOr(state, "journal_cursor");

    // Per collection: the identifiers the loaded state holds, those of them the journal has
    // too (their lines replace them), and the newest lines, parsed again at the end.
    struct Collection {
        std::unordered_set<std::string> loaded;
        std::unordered_set<std::string> journaled;
        std::deque<std::string> newest;
        std::size_t newestBytes = 0;
    };
    Collection collections[3];
    for (std::size_t c = 0; c < 3; ++c)
        for (const auto& element : objectsIn(state, kCollections[c]))
            if (const auto* id = element.get_object().if_contains("id"); id && id->is_string())
                collections[c].loaded.insert(std::string(id->get_string()));
    const auto held = [&](const std::string& id) {
        return id == cursor || std::any_of(std::begin(collections), std::end(collections),
                                           [&](const Collection& c) { return c.loaded.count(id) > 0; });
    };

    // The copies of the state to replay, folded line by line (a later member wins): those after
    // the cursor, and those from the loaded revision on, for when the cursor never shows up.
    boost::json::object sinceCursor, fromRevision;
    std::unordered_set<std::string> seen;
    bool cursorSeen = after.has_value();
    bool unsure = false;
    std::optional<std::int64_t> newestRevision;
    std::string newestAt, lastID;
    std::uint64_t lastEnd = 0;
    // Lines with an identifier passed over after the last record taken, newer than it. Read
    // again from that record's end, without the line before that claimed the identifier, one
    // of them would be taken, unless the state shows it to be an older copy: the offset is then
    // given up.
    std::vector<std::string> passedOver;
    bool passedOverMany = false;
    const auto passOver = [&](const std::string& id, std::int64_t revision) {
        if (revision <= std::max(loadedRevision, newestRevision.value_or(loadedRevision))) return;
        if (passedOver.size() < kPassedOverAfterOffset) passedOver.push_back(id);
        else passedOverMany = true;
    };

    // Each line is scanned for its identity alone; only a line that may be replayed is parsed
    // whole. The scan refuses text that is not UTF-8, so a line torn inside a character is
    // skipped like any other broken line.
    const auto consume = [&](std::string_view line, std::uint64_t end) {
        if (line.empty()) return true;
        auto facts = scanJournalLine(line);
        if (!facts || !facts->id) return true;
        const std::int64_t revision = facts->revision.value_or(0);
        if (!seen.insert(*facts->id).second) {
            passOver(*facts->id, revision);
            return true;
        }
        // Every line written after the cursor is newer than the state; one that is not, or that
        // the state already holds, is a copy the whole journal may know from before the cursor.
        if (after && (revision <= loadedRevision || held(*facts->id))) {
            unsure = true;
            return false;
        }
        if (!facts->collection || !isCollection(*facts->collection)) {
            passOver(*facts->id, revision);
            return true;
        }
        // A line's copy of the state counts only when it may be replayed: after the cursor,
        // or, while the cursor has not shown up, from the loaded revision on.
        if (cursorSeen || revision >= loadedRevision) {
            boost::json::value record = parseJSON(line);
            if (auto* metadata = record.get_object().if_contains("state_metadata"); metadata && metadata->is_object())
                for (const auto& member : metadata->get_object()) {
                    if (cursorSeen) sinceCursor[member.key()] = member.value();
                    if (revision >= loadedRevision) fromRevision[member.key()] = member.value();
                }
        }
        if (!cursor.empty() && *facts->id == cursor) cursorSeen = true;
        newestRevision = std::max(newestRevision.value_or(revision), revision);
        if (facts->at && newestAt < *facts->at) newestAt = *facts->at;
        lastID = *facts->id;
        lastEnd = end;
        passedOver.clear();
        passedOverMany = false;
        for (std::size_t c = 0; c < 3; ++c) {
            if (*facts->collection != kCollections[c]) continue;
            Collection& collection = collections[c];
            if (collection.loaded.count(*facts->id)) collection.journaled.insert(*facts->id);
            collection.newest.emplace_back(line);
            collection.newestBytes += line.size();
            // No state keeps more than fits its file, so no more is held.
            while (collection.newest.size() > WayloftContinuityStore::kKeptRecords ||
                   collection.newestBytes > files::kStateFileBytes) {
                collection.newestBytes -= collection.newest.front().size();
                collection.newest.pop_front();
            }
        }
        return true;
    };
    journal.forEachLineFrom(after.value_or(0), files::kJournalLineBytes, consume);
    if (unsure) return std::nullopt;

    for (std::size_t c = 0; c < 3; ++c) {
        boost::json::array kept;
        for (auto& element : objectsIn(state, kCollections[c])) {
            const auto* id = element.get_object().if_contains("id");
            if (id && id->is_string() && collections[c].journaled.count(std::string(id->get_string()))) continue;
            kept.push_back(std::move(element));
        }
        for (const std::string& line : collections[c].newest) {
            boost::json::value record = parseJSON(line);
            record.get_object().erase("state_metadata");
            kept.push_back(std::move(record));
        }
        keepLast(kept, WayloftContinuityStore::kKeptRecords);
        state[kCollections[c]] = std::move(kept);
    }

    if (!newestRevision) {
        // A whole journal without a record: no offset in it leads to the cursor.
        if (!after) state.erase("journal_offset");
        return state;
    }
    // A line's copy of the state never holds the keys recovery derives itself; one that does
    // (written by hand, or by something else) must not undo what was rebuilt above.
    for (auto& member : cursorSeen ? sinceCursor : fromRevision)
        if (!isUnjournaled(member.key())) state[member.key()] = std::move(member.value());
    state["revision"] = std::max(integerOr(state, "revision", 0), *newestRevision);
    if (textOr(state, "updated_at") < newestAt) state["updated_at"] = newestAt;
    state["journal_cursor"] = lastID;
    const bool rereadAlike = !passedOverMany && std::all_of(passedOver.begin(), passedOver.end(),
                                                             [&](const std::string& id) { return stateHolds(state, id); });
    if (rereadAlike) state["journal_offset"] = static_cast<std::int64_t>(lastEnd);
    else state.erase("journal_offset");
    return state;
}

// Whether a line after the cursor's holds a record newer than the state: one the state lacks.
bool newerLineAfter(files::RegularFile& journal, std::uint64_t from, std::int64_t revision) {
    bool newer = false;
    journal.forEachLineFrom(from, files::kJournalLineBytes, [&](std::string_view line, std::uint64_t) {
        const auto facts = scanJournalLine(line);
        newer = facts && facts->id && facts->revision.value_or(0) > revision;
        return !newer;
    });
    return newer;
}

// Temporary files of a compaction that a killed process left: the next one clears them.
void removeLeftovers(const std::filesystem::path& journal) {
    const std::string prefix = journal.filename().string() + ".";
    std::error_code error;
    for (std::filesystem::directory_iterator it(journal.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > prefix.size() && name.starts_with(prefix) && name.ends_with(".tmp")) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

// The rename reaches storage before the state that counts on it is written.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::int64_t integerOr(const ContinuityState& state, std::string_view key, std::int64_t fallback) {
    const auto* value = state.if_contains(key);
    if (!value) return fallback;
    return integerOf(*value).value_or(fallback);
}

std::string textOr(const boost::json::object& object, std::string_view key, std::string fallback) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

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

ContinuityState replayJournal(ContinuityState state, const std::filesystem::path& path) {
    try {
        files::RegularFile journal(path, SIZE_MAX, {.refuseLastLink = true});
        if (const auto end = cursorLineEnd(journal, state))
            if (auto merged = mergeJournal(state, journal, end)) return std::move(*merged);
        return *mergeJournal(state, journal, std::nullopt);
    } catch (const files::FileReadError&) {
        return state;
    }
}

std::optional<std::string> compactedJournal(const ContinuityState& state) {
    const std::string cursor = textOr(state, "journal_cursor");
    const auto* revisionValue = state.if_contains("revision");
    const auto revision = revisionValue ? integerOf(*revisionValue) : std::nullopt;
    if (cursor.empty() || !revision) return std::nullopt;
    const auto* updatedValue = state.if_contains("updated_at");
    if (updatedValue && !updatedValue->is_string()) return std::nullopt;
    const std::optional<std::string> updatedAt =
        updatedValue ? std::optional<std::string>(updatedValue->get_string()) : std::nullopt;

    std::string journal;
    const auto addLine = [&](boost::json::object line, boost::json::object metadata) {
        line["state_metadata"] = std::move(metadata);
        std::string text = writeJSON(line);
        if (text.size() > files::kJournalLineBytes) return false;
        journal += text;
        journal += '\n';
        return true;
    };
    std::unordered_set<std::string> ids;
    std::optional<boost::json::object> cursorRecord;
    for (std::string_view collection : kCollections) {
        const auto* list = state.if_contains(collection);
        if (!list || !list->is_array()) return std::nullopt;
        const auto& records = list->get_array();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto* record = records[i].if_object();
            if (!record || record->contains("state_metadata")) return std::nullopt;
            const std::string id = textOr(*record, "id");
            if (id.empty() || textOr(*record, "collection") != collection || !ids.insert(id).second) return std::nullopt;
            const auto* at = record->if_contains("at");
            if (at && (!at->is_string() || !updatedAt || std::string_view(at->get_string()) > *updatedAt))
                return std::nullopt;
            if (integerOr(*record, "revision", 0) > *revision) return std::nullopt;
            if (id == cursor) {
                // The cursor's record is the newest the state took: the last of its collection.
                if (i + 1 != records.size() || integerOr(*record, "revision", 0) != *revision ||
                    textOr(*record, "at") != updatedAt.value_or(""))
                    return std::nullopt;
                cursorRecord = *record;
                continue;
            }
            if (!addLine(*record, {})) return std::nullopt;
        }
    }
    boost::json::object last;
    if (cursorRecord) {
        last = std::move(*cursorRecord);
    } else {
        last = {{"id", cursor}, {"collection", "metadata"}, {"revision", *revision}};
        if (updatedAt) last["at"] = *updatedAt;
    }
    boost::json::object metadata = state;
    for (auto key : kUnjournaledKeys) metadata.erase(key);
    if (!addLine(std::move(last), std::move(metadata))) return std::nullopt;
    return journal;
}

bool compactJournal(ContinuityState& state, const std::filesystem::path& path) {
    // Caught here, whatever fails: the change being saved is already journaled, and a journal
    // left long is still read from the cursor on; the next save tries again.
    try {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uintmax_t>(info.st_size) <= files::kJournalBytes)
            return false;
        {
            // Only a state that holds every record of the journal may stand for it.
            files::RegularFile journal(path, SIZE_MAX, {.refuseLastLink = true});
            const auto end = cursorLineEnd(journal, state);
            if (!end || newerLineAfter(journal, *end, integerOr(state, "revision", 0))) return false;
        }
        const auto content = compactedJournal(state);
        if (!content) return false;
        removeLeftovers(path);
        writeFileAtomically(path, *content, 0600);
        state["journal_offset"] = static_cast<std::int64_t>(content->size());
        syncFolder(path.parent_path());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace wayloft
