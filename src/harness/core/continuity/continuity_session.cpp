/*
 * Finds which continuity session a repository and harness session should continue, and enters,
 * reads or inspects a session's stored state. resolve lists every session folder and keeps the
 * sessions whose worktree or repository path equals the canonical git top level. When a harness
 * session is given, it also keeps only the sessions whose bindings name it, then picks the most
 * recently updated. enter works under the session lock, in a fixed order: it loads or creates the
 * state, checks the repository, sets the provenance, binds the harness, journals an evidence
 * record and saves. read replays the journal under the lock and saves; inspect only loads. Both
 * show the state without its journal offset.
 */
#include "harness/core/continuity/continuity_store.hpp"

#include "harness/core/error.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/continuity/thread_provenance.hpp"
#include "harness/core/unicode.hpp"

#include <algorithm>

namespace wayloft {
namespace {

// git is given this one-entry environment, a fixed PATH of system directories, built once and
// reused.
const Environment& gitEnvironment() {
    static const Environment environment{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    return environment;
}

// Only an array with at least one element counts; a missing key, a non-array value or an empty
// array all read as no history.
bool nonEmptyList(const ContinuityState& state, std::string_view key) {
    const auto* value = state.if_contains(key);
    return value && value->is_array() && !value->get_array().empty();
}

// The state goes through JSON text to become an AnyJSON, with journal_offset dropped by shown on
// the way.
AnyJSON asAnyJSON(const ContinuityState& state) {
    return AnyJSON::decode(writeJSON(WayloftContinuityStore::shown(state)));
}

}  // namespace

std::filesystem::path WayloftContinuityStore::canonicalRepository(const std::filesystem::path& directory) const {
    // If git fails, prints only whitespace or throws, the resolved directory itself is the scope,
    // so a folder outside any repository still resolves.
    std::filesystem::path base = resolvedPath(directory);
    try {
        CommandResult result =
            runner_.run("/usr/bin/git", {"-C", base.string(), "rev-parse", "--show-toplevel"}, gitEnvironment());
        if (result.status != 0) return base;
        std::string top = unicode::trimmedWhitespace(result.stdout);
        if (top.empty()) return base;
        // The top level is resolved again so it compares equal with paths stored through
        // resolvedPath.
        return resolvedPath(top);
    } catch (const std::exception&) {
        return base;
    }
}

ContinuityState WayloftContinuityStore::shown(ContinuityState state) {
    state.erase("journal_offset");
    return state;
}

std::optional<std::string> WayloftContinuityStore::repositoryPath(const ContinuityState& state) {
    // "worktree" wins over "repository" when both are text; a non-text value falls through to the
    // next key, and neither gives nullopt.
    for (std::string_view key : {"worktree", "repository"}) {
        const auto* value = state.if_contains(key);
        if (value && value->is_string()) return resolvedPath(std::string(value->get_string())).string();
    }
    return std::nullopt;
}

void WayloftContinuityStore::requireRepository(const ContinuityState& state,
                                               const std::filesystem::path& canonical) {
    auto path = repositoryPath(state);
    // A state with no usable path, or a path that differs after resolution, is refused.
    if (!path || *path != canonical.string())
        throw WayloftError::commandFailed("Continuity session belongs to another worktree");
}

Uuid WayloftContinuityStore::resolve(const std::filesystem::path& repository, WayloftHarness harness,
                                     const std::optional<std::string>& harnessSessionID, bool latest, bool fork,
                                     std::string* notice) const {
    // A fork, or a call that names neither a harness session nor latest, gets a fresh id without
    // reading any session.
    if (fork || (!harnessSessionID && !latest)) return Uuid::random();
    const std::string target = canonicalRepository(repository).string();

    struct Candidate {
        Uuid id;
        std::string updatedAt;
    };
    std::vector<Candidate> candidates;
    std::optional<std::string> unreadable;
    std::error_code error;
    // A folder that cannot be listed, or an error while iterating, ends the scan early with
    // whatever candidates it has.
    for (std::filesystem::directory_iterator it(continuityDirectory(), error), end; !error && it != end;
         it.increment(error)) {
        // Entries whose names do not parse as a Uuid are skipped.
        auto id = Uuid::parse(it->path().filename().string());
        if (!id) continue;
        ContinuityState state;
        try {
            state = loadState(*id, it->path());
        } catch (const std::exception& failure) {
            // Only the first failure is kept for the notice.
            if (!unreadable) unreadable = describeFailure(failure);
            continue;
        }
        // A state without a path gives nullopt, which never equals the target.
        if (repositoryPath(state) != target) continue;
        if (harnessSessionID && !hasBinding(state, harness, *harnessSessionID)) continue;
        const auto* updated = state.if_contains("updated_at");
        // A missing or non-text updated_at becomes the empty string, which sorts after every
        // timestamp.
        candidates.push_back({*id, updated && updated->is_string() ? std::string(updated->get_string()) : ""});
    }
    // Timestamps of one fixed ISO form compare as text in time order, so the newest comes first.
    // stable_sort keeps directory order among equal times.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.updatedAt > b.updatedAt; });
    if (!candidates.empty()) return candidates.front().id;
    // Asked to go on, a thread is never swapped for a new one silently: a session that could
    // not be read may be the one meant.
    if (latest && unreadable && notice)
        *notice = "A Wayloft session could not be read, so a new one starts instead of continuing: " + *unreadable;
    return Uuid::random();
}

void WayloftContinuityStore::bind(ContinuityState& state, const Uuid& sessionID, WayloftHarness harness,
                                  const std::optional<std::string>& harnessSessionID) {
    // Only object elements are carried over, which lets matches call get_object without checking.
    boost::json::array bindings;
    if (const auto* value = state.if_contains("harness_bindings"); value && value->is_array())
        for (const auto& element : value->get_array())
            if (element.is_object()) bindings.push_back(element);
    const std::string_view name = identifier(harness);

    boost::json::object fresh{
        {"harness", name},
        {"session_id", harnessSessionID ? boost::json::value(*harnessSessionID) : boost::json::value(nullptr)},
        {"attribution_session_id", sessionID.lower()},
        {"last_seen_at", continuityTimestamp()},
    };
    // The harness name must match. With a harness session id, the stored session_id must be the
    // same text; without one, only a binding whose session_id is absent or null matches.
    auto matches = [&](const boost::json::value& element) {
        const auto& object = element.get_object();
        const auto* h = object.if_contains("harness");
        if (!h || !h->is_string() || h->get_string() != name) return false;
        const auto* session = object.if_contains("session_id");
        if (harnessSessionID) return session && session->is_string() && session->get_string() == *harnessSessionID;
        return !session || session->is_null();
    };
    auto found = std::find_if(bindings.begin(), bindings.end(), matches);
    // A match is overwritten, refreshing its attribution and last_seen_at, so each harness and
    // session pair appears once.
    if (found != bindings.end()) *found = std::move(fresh);
    else bindings.push_back(std::move(fresh));
    state["harness_bindings"] = std::move(bindings);
    // For opencode the id is mirrored into engine_session_id, which hasBinding checks first.
    if (harness == WayloftHarness::opencode && harnessSessionID) state["engine_session_id"] = *harnessSessionID;
}

bool WayloftContinuityStore::hasBinding(const ContinuityState& state, WayloftHarness harness,
                                        const std::string& sessionID) {
    // For opencode a matching engine_session_id is enough, even with no binding listed.
    if (harness == WayloftHarness::opencode) {
        const auto* engine = state.if_contains("engine_session_id");
        if (engine && engine->is_string() && engine->get_string() == sessionID) return true;
    }
    const auto* bindings = state.if_contains("harness_bindings");
    if (!bindings || !bindings->is_array()) return false;
    for (const auto& element : bindings->get_array()) {
        const auto* object = element.if_object();
        if (!object) continue;
        const auto* h = object->if_contains("harness");
        const auto* session = object->if_contains("session_id");
        if (h && h->is_string() && h->get_string() == identifier(harness) && session && session->is_string() &&
            session->get_string() == sessionID)
            return true;
    }
    return false;
}

void WayloftContinuityStore::updateProvenance(ContinuityState& state, WayloftHarness harness, bool knownNew) {
    const std::string name(identifier(harness));
    std::optional<ThreadProvenance> provenance;
    // An existing provenance only has its current harness updated. Otherwise a new one is marked
    // as known new only when knownNew holds and the state has no evidence, intent, notes or
    // bindings.
    if (const auto* value = state.if_contains("thread_provenance")) provenance = ThreadProvenance::decode(*value);
    if (provenance) {
        provenance->current = {name, true};
    } else {
        bool history = nonEmptyList(state, "evidence") || nonEmptyList(state, "intent") ||
                       nonEmptyList(state, "notes") || nonEmptyList(state, "harness_bindings");
        provenance = ThreadProvenance(name, knownNew && !history);
    }
    state["thread_provenance"] = toJSON(*provenance);
}

ContinuityBriefing WayloftContinuityStore::enter(const Uuid& sessionID, const std::filesystem::path& repository,
                                                 WayloftHarness harness,
                                                 const std::optional<std::string>& harnessSessionID,
                                                 const std::string& reason, bool knownNew) const {
    const std::filesystem::path scope = resolvedPath(repository);
    const std::filesystem::path canonical = canonicalRepository(scope);
    // Paths are resolved, and git runs, before the lock is taken; everything from load to save
    // runs while it is held.
    return withLock(sessionID, [&] {
        ContinuityState state = loadOrCreate(sessionID, canonical);
        requireRepository(state, canonical);
        state["working_directory"] = scope.string();
        // Provenance is set before bind, so its history check does not count the binding about to
        // be added.
        updateProvenance(state, harness, knownNew);
        bind(state, sessionID, harness, harnessSessionID);
        // appendRecord journals and syncs the evidence before save replaces state.json.
        appendRecord(state, sessionID, "evidence", observation(canonical, scope, reason));
        save(state, sessionID);
        return makeBriefing(state, sessionID);
    });
}

AnyJSON WayloftContinuityStore::read(const Uuid& sessionID) const {
    // A session that was never saved fails with the read error before the lock makes its folder.
    std::error_code error;
    if (!std::filesystem::exists(sessionDirectory(sessionID), error)) loadState(sessionID);
    return withLock(sessionID, [&] {
        // A read may rewrite state.json, since the replayed journal is saved back.
        ContinuityState state = recoverJournal(loadState(sessionID), sessionID);
        save(state, sessionID);
        return asAnyJSON(state);
    });
}

// Takes no lock and neither replays the journal nor saves.
AnyJSON WayloftContinuityStore::inspect(const Uuid& sessionID) const { return asAnyJSON(loadState(sessionID)); }

}  // namespace wayloft
