/*
 * Checks and builds continuity records and applies them to a session's state. `record` takes a
 * typed request (intent, interpretation or verification), bounds its texts, builds the payload and
 * appends it to the "intent", "notes" or "evidence" collection. `mutate` takes a raw JSON request
 * whose "operation" and "repository" must be strings, then handles "enter", "bind", "record",
 * "navigator" and "usage". Both do their load, change and save inside `withLock` for the session,
 * and call `save` only after every check has passed. The helpers in the anonymous namespace shape
 * provenance, check evidence references and pull object members out of requests.
 */
#include "harness/core/continuity/continuity_store.hpp"

#include "harness/core/error.hpp"
#include "harness/core/graphemes.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/unicode.hpp"

#include <unordered_set>

namespace wayloft {
namespace {

// These limits are grapheme counts from graphemes::count, not byte counts. The error messages
// repeat the numbers as literals, so a changed limit must also change its message.
constexpr std::size_t kTextLimit = 6000;
constexpr std::size_t kCommandLimit = 2000;
constexpr std::size_t kNextActionLimit = 4000;
constexpr std::size_t kOutputLimit = 6000;
constexpr std::size_t kMaxReferences = 32;

// Upper-cases each ASCII lowercase letter that starts the label or follows a space, and leaves
// other bytes as they are. For example, "next action" becomes "Next Action" and "text" becomes
// "Text".
std::string capitalizedWords(std::string_view label) {
    std::string out(label);
    bool start = true;
    for (char& c : out) {
        if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        start = c == ' ';
    }
    return out;
}

// "harness_session_id" is present only when the harness gave one. No key with an empty value is
// written.
boost::json::object provenance(WayloftHarness harness, const std::optional<std::string>& harnessSessionID) {
    boost::json::object object{{"harness", identifier(harness)}};
    if (harnessSessionID) object["harness_session_id"] = *harnessSessionID;
    return object;
}

// The count is checked before any lookup. Known IDs come only from objects in "evidence" that have
// a string "id"; any other element is ignored. A reference that is repeated passes as long as it
// is known.
void validateReferences(const std::vector<std::string>& references, const ContinuityState& state) {
    if (references.size() > kMaxReferences)
        throw WayloftError::commandFailed("At most 32 evidence references are allowed");
    std::unordered_set<std::string> known;
    if (const auto* evidence = state.if_contains("evidence"); evidence && evidence->is_array())
        for (const auto& record : evidence->get_array())
            if (const auto* object = record.if_object())
                if (const auto* id = object->if_contains("id"); id && id->is_string())
                    known.insert(std::string(id->get_string()));
    for (const auto& reference : references)
        if (!known.count(reference)) throw WayloftError::commandFailed("Interpretation cites an unknown evidence ID");
}

// Both "operation" and "repository" must be strings, because `mutate` reads them with get_string()
// without checking again. The object is moved out of the local value instead of being copied.
boost::json::object requestObject(const AnyJSON& request) {
    boost::json::value value = request.toJSON();
    if (!value.is_object()) throw WayloftError::invalidJSON("continuity mutation");
    boost::json::object& object = value.get_object();
    for (std::string_view key : {"operation", "repository"}) {
        const auto* member = object.if_contains(key);
        if (!member || !member->is_string()) throw WayloftError::invalidJSON("continuity mutation");
    }
    return std::move(object);
}

// Gives null both when the key is absent and when its value is not an object, so callers reject
// the two cases alike.
const boost::json::object* objectMember(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    return member ? member->if_object() : nullptr;
}

}  // namespace

// The return after the switch is reached only for a value outside the enumerators.
std::string_view identifier(ContinuityRecordKind kind) {
    switch (kind) {
        case ContinuityRecordKind::intent: return "intent";
        case ContinuityRecordKind::interpretation: return "interpretation";
        case ContinuityRecordKind::verification: return "verification";
    }
    return "intent";
}

// The inverse of `identifier`: it matches the three names exactly and gives nothing for any other
// name.
std::optional<ContinuityRecordKind> recordKindNamed(std::string_view name) {
    for (auto kind : {ContinuityRecordKind::intent, ContinuityRecordKind::interpretation,
                      ContinuityRecordKind::verification})
        if (identifier(kind) == name) return kind;
    return std::nullopt;
}

// Returns the trimmed text, so what gets stored never has surrounding whitespace. Text that is
// empty after trimming fails like text that is too long. For example, label "command" with maximum
// 2000 throws "Command must contain 1–2000 characters".
std::string boundedRequired(std::string_view text, std::string_view label, std::size_t maximum) {
    std::string trimmed = unicode::trimmedWhitespace(text);
    if (!trimmed.empty() && graphemes::count(trimmed, maximum) <= maximum) return trimmed;
    throw WayloftError::commandFailed(capitalizedWords(label) + " must contain 1\u2013" + std::to_string(maximum) +
                                      " characters");
}

AnyJSON WayloftContinuityStore::record(const Uuid& sessionID, const ContinuityRecordRequest& request) const {
    // A session that was never entered fails with the read error and gets no folder.
    std::error_code error;
    if (!std::filesystem::exists(sessionDirectory(sessionID), error)) loadState(sessionID);
    // The state is read again under the lock, with recoverJournal applied, so the record is
    // appended to the state as it stands when it is written.
    return withLock(sessionID, [&] {
        ContinuityState state = recoverJournal(loadState(sessionID), sessionID);
        bind(state, sessionID, request.harness, request.harnessSessionID);
        // Every kind needs text. A throw from here on leaves the session unsaved, because `save`
        // is called only after `appendRecord`.
        std::string text = boundedRequired(request.text, "text", kTextLimit);

        boost::json::object payload;
        std::string_view collection;
        switch (request.kind) {
            case ContinuityRecordKind::intent:
                payload = {{"kind", "human_intent"},
                           {"text", text},
                           {"provenance", provenance(request.harness, request.harnessSessionID)}};
                collection = "intent";
                break;
            case ContinuityRecordKind::interpretation: {
                // References must name evidence records the state already holds, so evidence has
                // to be recorded before an interpretation that cites it. The next action is not
                // trimmed, and a missing one is stored as "".
                validateReferences(request.references, state);
                if (request.nextAction && graphemes::count(*request.nextAction, kNextActionLimit) > kNextActionLimit)
                    throw WayloftError::commandFailed("Next Action exceeds 4000 characters");
                boost::json::array references;
                for (const auto& reference : request.references) references.push_back(boost::json::value(reference));
                payload = {{"kind", "interpretation"},
                           {"attributed_to", std::string(identifier(request.harness)) + "-lead"},
                           {"understanding", text},
                           {"rationale", ""},
                           {"questions", boost::json::array()},
                           {"next_action", request.nextAction.value_or("")},
                           {"references", std::move(references)},
                           {"validated_references", true},
                           {"provenance", provenance(request.harness, request.harnessSessionID)}};
                collection = "notes";
                break;
            }
            case ContinuityRecordKind::verification: {
                // Both the command and the exit code are required. "passed" comes only from the
                // exit code: 0 gives true, and 1 or any other value gives false.
                if (!request.command || !request.exitCode)
                    throw WayloftError::commandFailed(
                        "Verification records require --command and --exit-code; success is derived from the "
                        "observed exit code");
                std::string command = boundedRequired(*request.command, "command", kCommandLimit);
                if (request.output && graphemes::count(*request.output, kOutputLimit) > kOutputLimit)
                    throw WayloftError::commandFailed("Output exceeds 6000 characters");
                payload = {{"kind", "verification_outcome"},
                           {"label", text},
                           {"command", command},
                           {"exit_code", *request.exitCode},
                           {"passed", *request.exitCode == 0},
                           {"output", request.output.value_or("")},
                           {"provenance", provenance(request.harness, request.harnessSessionID)}};
                collection = "evidence";
                break;
            }
        }
        // The stored object comes back from `appendRecord`, and that object is what the caller
        // receives.
        boost::json::object stored = appendRecord(state, sessionID, collection, std::move(payload));
        save(state, sessionID);
        return AnyJSON::fromJSON(stored);
    });
}

AnyJSON WayloftContinuityStore::mutate(const Uuid& sessionID, const AnyJSON& requestValue) const {
    // The request shape is checked and the repository canonicalized before the lock is taken, so a
    // malformed request never touches the session.
    boost::json::object request = requestObject(requestValue);
    const std::string operation(request.at("operation").get_string());
    const std::filesystem::path canonical = canonicalRepository(std::string(request.at("repository").get_string()));

    return withLock(sessionID, [&] {
        // `requireRepository` runs on every operation, so a session cannot be changed through a
        // request that names a different repository.
        ContinuityState state = loadOrCreate(sessionID, canonical);
        requireRepository(state, canonical);
        std::optional<boost::json::object> record;

        // "enter" and "bind" both update provenance and the binding, and "known_new" counts only
        // when it is boolean true. "enter" requires an observation object whose "kind" is
        // "observation", appends it as evidence and returns it as the record. "bind" appends an
        // empty metadata record and returns no record.
        if (operation == "enter" || operation == "bind") {
            const auto* name = request.if_contains("harness");
            std::optional<WayloftHarness> harness;
            if (name && name->is_string()) harness = harnessNamed(name->get_string());
            if (!harness) throw WayloftError::invalidJSON("continuity harness");
            const auto* knownNew = request.if_contains("known_new");
            const auto* session = request.if_contains("session_id");
            std::optional<std::string> harnessSessionID;
            if (session && session->is_string()) harnessSessionID = std::string(session->get_string());
            const boost::json::object* observation = nullptr;
            if (operation == "enter") {
                observation = objectMember(request, "observation");
                const auto* kind = observation ? observation->if_contains("kind") : nullptr;
                if (!kind || !kind->is_string() || kind->get_string() != "observation")
                    throw WayloftError::invalidJSON("continuity observation");
            }
            updateProvenance(state, *harness, knownNew && knownNew->is_bool() && knownNew->get_bool());
            bind(state, sessionID, *harness, harnessSessionID);
            if (observation) record = appendRecord(state, sessionID, "evidence", *observation);
            else appendRecord(state, sessionID, "metadata", {});
        } else if (operation == "record") {
            // A record may go only to "evidence", "intent" or "notes". "metadata" is refused here
            // even though the other operations append to it.
            const auto* collection = request.if_contains("collection");
            const auto* payload = objectMember(request, "payload");
            bool known = collection && collection->is_string() &&
                         (collection->get_string() == "evidence" || collection->get_string() == "intent" ||
                          collection->get_string() == "notes");
            if (!known || !payload) throw WayloftError::invalidJSON("continuity record");
            record = appendRecord(state, sessionID, collection->get_string(), *payload);
        } else if (operation == "navigator") {
            // A shallow merge: the top-level keys of the patch overwrite those of the current
            // navigator. For example, {a:1,b:2} patched with {b:3} gives {a:1,b:3}, and with
            // "replace" true it gives {b:3}. A navigator that is not an object is dropped.
            const auto* patch = objectMember(request, "patch");
            if (!patch) throw WayloftError::invalidJSON("Navigator patch");
            const auto* replace = request.if_contains("replace");
            boost::json::object base;
            const auto* current = state.if_contains("navigator");
            if (!(replace && replace->is_bool() && replace->get_bool()) && current && current->is_object())
                base = current->get_object();
            for (const auto& member : *patch) base[member.key()] = member.value();
            state["navigator"] = std::move(base);
            appendRecord(state, sessionID, "metadata", {});
        } else if (operation == "usage") {
            // An existing "usage.navigator" list is reused only when every element is an object;
            // otherwise it starts empty. After the receipt is added, only the last kKeptRecords
            // remain, so with 50 kept and 50 stored, the oldest one is dropped.
            const auto* receipt = objectMember(request, "receipt");
            if (!receipt) throw WayloftError::invalidJSON("Navigator usage receipt");
            boost::json::object usage;
            if (const auto* current = state.if_contains("usage"); current && current->is_object())
                usage = current->get_object();
            boost::json::array list;
            if (const auto* navigator = usage.if_contains("navigator"); navigator && navigator->is_array()) {
                bool allObjects = true;
                for (const auto& element : navigator->get_array()) allObjects = allObjects && element.is_object();
                if (allObjects) list = navigator->get_array();
            }
            list.push_back(*receipt);
            if (list.size() > kKeptRecords)
                list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kKeptRecords));
            usage["navigator"] = std::move(list);
            state["usage"] = std::move(usage);
            appendRecord(state, sessionID, "metadata", {});
        } else {
            // An unknown operation throws before `save`, so it changes nothing on disk.
            throw WayloftError::invalidJSON("unsupported continuity mutation");
        }

        save(state, sessionID);
        // "record" appears in the result only for "enter" and "record"; the other operations
        // append metadata and leave it out.
        boost::json::object result{{"state", shown(std::move(state))}};
        if (record) result["record"] = std::move(*record);
        return AnyJSON::fromJSON(result);
    });
}

}  // namespace wayloft
