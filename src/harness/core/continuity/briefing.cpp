/*
 * Builds a continuity briefing from a session's saved state within a byte budget. makeBriefing
 * takes the newest observation as current and keeps the newest intent, notes and other evidence.
 * It passes each through compactForBriefing, which rewrites the repository path to "." and home to
 * "~", trims long strings and lists and drops bulky members. It then drops oldest entries until
 * the encoded result fits ContinuityBriefing::kByteBudget. briefing builds under the session lock
 * and, on refresh, first appends and saves a fresh observation; toJSON writes a briefing with
 * snake_case keys.
 */
#include "harness/core/continuity/briefing.hpp"

#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/error.hpp"
#include "harness/core/graphemes.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/platform.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace wayloft {
namespace {

constexpr std::size_t kTextCut = 1000;
constexpr std::size_t kListCut = 32;
constexpr std::size_t kIntentKept = 4;
constexpr std::size_t kNotesKept = 2;
constexpr std::size_t kEvidenceKept = 4;

// ASCII dot, dash, underscore and tilde count, as do letters and digits of any script; the c >= 0
// test rejects the negative value ICU's UTF-8 macros give for ill-formed bytes.
bool isPathCharacter(UChar32 c, bool slashToo) {
    if (c == '.' || c == '-' || c == '_' || c == '~') return true;
    if (slashToo && c == '/') return true;
    return c >= 0 && (u_isalpha(c) || u_isdigit(c));
}

// Non-objects and a missing or non-string kind give an empty view, which never equals
// "observation".
std::string_view kindOf(const boost::json::value& item) {
    const auto* object = item.if_object();
    if (!object) return {};
    const auto* kind = object->if_contains("kind");
    return kind && kind->is_string() ? std::string_view(kind->get_string()) : std::string_view{};
}

boost::json::array lastOf(const boost::json::array& list, std::size_t count) {
    std::size_t start = list.size() > count ? list.size() - count : 0;
    return boost::json::array(list.begin() + static_cast<std::ptrdiff_t>(start), list.end());
}

// A missing or non-array member gives an empty list; objectsOnly drops non-object elements.
boost::json::array listIn(const ContinuityState& state, std::string_view key, bool objectsOnly) {
    boost::json::array list;
    if (const auto* value = state.if_contains(key); value && value->is_array())
        for (const auto& element : value->get_array())
            if (!objectsOnly || element.is_object()) list.push_back(element);
    return list;
}

// Measures the UTF-8 byte length of the compact encoding with slashes escaped, the form the budget
// is checked against.
std::size_t measured(const boost::json::object& projection) {
    return writeJSON(projection, {.escapeSlashes = true}).size();
}

std::vector<AnyJSON> anyList(const boost::json::value& value) {
    std::vector<AnyJSON> list;
    for (const auto& element : value.get_array()) list.push_back(AnyJSON::fromJSON(element));
    return list;
}

}  // namespace

// Replaces a match only where it stands as a whole path: the character before must not be a path
// character or '/', and the one after must be the end, '/', or a non-path character. With path
// /home/a, "/home/a/x and /home/ab" becomes "~/x and /home/ab". An empty path or "/" returns the
// text unchanged.
std::string replaceWholePath(std::string_view text, std::string_view path, std::string_view replacement) {
    if (path.empty() || path == "/") return std::string(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    std::size_t copied = 0;
    // Searching from at + 1 tests overlapping candidates, and the at < copied check skips any that
    // start inside text already replaced.
    for (std::size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
        if (at < copied) continue;
        if (at > 0) {
            int32_t i = static_cast<int32_t>(at);
            UChar32 before;
            // Steps back over one whole UTF-8 character, so a letter such as é directly before the
            // match blocks the replacement.
            U8_PREV(bytes, 0, i, before);
            if (isPathCharacter(before, true)) continue;
        }
        std::size_t after = at + path.size();
        if (after < text.size() && text[after] != '/') {
            int32_t i = static_cast<int32_t>(after);
            UChar32 next;
            U8_NEXT(bytes, i, length, next);
            if (isPathCharacter(next, false)) continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = after;
    }
    out.append(text.substr(copied));
    return out;
}

// Applied recursively to arrays and objects. The repository is replaced before home, so with
// repository /home/a/r and home /home/a, "/home/a/r/src" becomes "./src", not "~/r/src". Strings
// are cut to kTextCut characters after replacement, arrays keep their first kListCut elements,
// objects lose excerpt, diff and metadata members, and other kinds are returned unchanged.
boost::json::value compactForBriefing(const boost::json::value& value, std::string_view repository,
                                      std::string_view home) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            std::string text(value.get_string());
            if (!repository.empty()) text = replaceWholePath(text, repository, ".");
            text = replaceWholePath(text, home, "~");
            return boost::json::value(graphemes::prefix(text, kTextCut));
        }
        case boost::json::kind::array: {
            boost::json::array out;
            const auto& list = value.get_array();
            for (std::size_t i = 0; i < list.size() && i < kListCut; ++i)
                out.push_back(compactForBriefing(list[i], repository, home));
            return out;
        }
        case boost::json::kind::object: {
            boost::json::object out;
            for (const auto& member : value.get_object()) {
                if (member.key() == "excerpt" || member.key() == "diff" || member.key() == "metadata") continue;
                out[member.key()] = compactForBriefing(member.value(), repository, home);
            }
            return out;
        }
        default: return value;
    }
}

// current and thread_provenance are written only when present; the session ID is written in upper
// case.
boost::json::value toJSON(const ContinuityBriefing& briefing) {
    auto list = [](const std::vector<AnyJSON>& items) {
        boost::json::array array;
        for (const auto& item : items) array.push_back(item.toJSON());
        return array;
    };
    boost::json::array bindings;
    for (const auto& binding : briefing.harnessBindings) bindings.push_back(toJSON(binding));
    boost::json::object object{
        {"schema_version", briefing.schemaVersion},
        {"logical_session_id", briefing.logicalSessionID.upper()},
        {"repository", briefing.repository},
    };
    if (briefing.current) object["current"] = briefing.current->toJSON();
    object["intent"] = list(briefing.intent);
    object["navigator"] = list(briefing.navigator);
    object["evidence"] = list(briefing.evidence);
    object["harness_bindings"] = std::move(bindings);
    object["notice"] = briefing.notice;
    if (briefing.threadProvenance) object["thread_provenance"] = toJSON(*briefing.threadProvenance);
    return object;
}

ContinuityBriefing WayloftContinuityStore::makeBriefing(const ContinuityState& state, const Uuid& sessionID) {
    const auto* repositoryValue = state.if_contains("repository");
    // A missing or non-string repository becomes "", which compactForBriefing then leaves
    // unreplaced.
    std::string repository =
        repositoryValue && repositoryValue->is_string() ? std::string(repositoryValue->get_string()) : "";
    boost::json::array evidence = listIn(state, "evidence", true);
    boost::json::array intent = listIn(state, "intent", false);
    boost::json::array notes = listIn(state, "notes", false);

    // Without any observation, current stays an empty object; the reverse scan takes the newest.
    boost::json::value current = boost::json::object();
    for (auto it = evidence.rbegin(); it != evidence.rend(); ++it)
        if (kindOf(*it) == "observation") {
            current = *it;
            break;
        }
    boost::json::array otherEvidence;
    // Observations are kept out of the evidence list, since the newest one is already shown as
    // current.
    for (const auto& item : evidence)
        if (kindOf(item) != "observation") otherEvidence.push_back(item);

    const std::string home = platform::userHomeDirectory().string();
    boost::json::object projection{
        {"current", compactForBriefing(current, repository, home)},
        {"intent", compactForBriefing(lastOf(intent, kIntentKept), repository, home)},
        {"navigator", compactForBriefing(lastOf(notes, kNotesKept), repository, home)},
        {"evidence", compactForBriefing(lastOf(otherEvidence, kEvidenceKept), repository, home)},
    };
    // Trimming empties evidence first, then navigator, then intent, each from its oldest entry,
    // and re-measures the whole projection after every removal.
    for (std::string_view key : {"evidence", "navigator", "intent"}) {
        auto& list = projection[key].get_array();
        while (!list.empty() && measured(projection) > ContinuityBriefing::kByteBudget) list.erase(list.begin());
    }
    // If the lists alone could not bring it within budget, current is replaced by a short notice.
    if (measured(projection) > ContinuityBriefing::kByteBudget)
        projection["current"] = boost::json::object{
            {"kind", "observation"},
            {"notice", "Observation exceeds prompt budget; inspect local Bearings detail."},
        };

    ContinuityBriefing briefing;
    briefing.logicalSessionID = sessionID;
    briefing.repository = repository;
    briefing.current = AnyJSON::fromJSON(projection["current"]);
    briefing.intent = anyList(projection["intent"]);
    briefing.navigator = anyList(projection["navigator"]);
    briefing.evidence = anyList(projection["evidence"]);
    // A non-array harness_bindings throws; each element is decoded by decodeBinding, whose errors
    // pass through.
    if (const auto* bindings = state.if_contains("harness_bindings")) {
        if (!bindings->is_array()) throw std::invalid_argument("The session's harness bindings are not a list");
        for (const auto& binding : bindings->get_array()) briefing.harnessBindings.push_back(decodeBinding(binding));
    }
    if (const auto* provenance = state.if_contains("thread_provenance"))
        briefing.threadProvenance = ThreadProvenance::decode(*provenance);
    return briefing;
}

ContinuityBriefing WayloftContinuityStore::briefing(const Uuid& sessionID, bool refresh,
                                                    const std::string& reason) const {
    // The error_code form of exists treats a file-system failure as absence, so loadState then
    // runs once before the lock is taken.
    std::error_code error;
    if (!std::filesystem::exists(sessionDirectory(sessionID), error)) loadState(sessionID);
    return withLock(sessionID, [&] {
        ContinuityState state = recoverJournal(loadState(sessionID), sessionID);
        if (!refresh) return makeBriefing(state, sessionID);
        const auto* repository = state.if_contains("repository");
        // Refresh needs a string repository; the observation's scope is working_directory when
        // that is a string, else the repository itself.
        if (!repository || !repository->is_string()) throw WayloftError::invalidJSON("continuity repository");
        std::filesystem::path repositoryPath(std::string(repository->get_string()));
        std::filesystem::path scope = repositoryPath;
        if (const auto* working = state.if_contains("working_directory"); working && working->is_string())
            scope = std::string(working->get_string());
        // The state is saved with the new observation before the briefing is built, so the
        // returned briefing matches what is stored.
        appendRecord(state, sessionID, "evidence", observation(repositoryPath, scope, reason));
        save(state, sessionID);
        return makeBriefing(state, sessionID);
    });
}

}  // namespace wayloft
