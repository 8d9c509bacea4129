#pragma once
// A repository's continuity sessions: per session a folder with "state.json", the journal
// "journal.jsonl" and "state.lock", whose exclusive flock serialises every change. A change
// is journaled and synced before the state is replaced, and every locked load replays the
// journal after the state's cursor, so a process that dies between the two loses nothing.
// The journal is appended to, and compacted by its writer once past files::kJournalBytes.
#include "harness/core/any_json.hpp"
#include "harness/core/continuity/briefing.hpp"
#include "harness/core/continuity/harness.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

using ContinuityState = boost::json::object;

enum class ContinuityRecordKind { intent, interpretation, verification };
std::string_view identifier(ContinuityRecordKind kind);
std::optional<ContinuityRecordKind> recordKindNamed(std::string_view name);

struct ContinuityRecordRequest {
    ContinuityRecordKind kind = ContinuityRecordKind::intent;
    WayloftHarness harness = WayloftHarness::opencode;
    std::optional<std::string> harnessSessionID;
    std::string text;
    std::optional<std::string> nextAction;
    std::vector<std::string> references;
    std::optional<std::string> command;
    std::optional<std::int64_t> exitCode;
    std::optional<std::string> output;
};

// Held while a session is changed; released (and its descriptor closed) when it goes.
class ContinuitySessionLock {
public:
    explicit ContinuitySessionLock(const std::filesystem::path& sessionDirectory);
    ~ContinuitySessionLock();
    ContinuitySessionLock(const ContinuitySessionLock&) = delete;
    ContinuitySessionLock& operator=(const ContinuitySessionLock&) = delete;

private:
    int fd_ = -1;
};

class WayloftContinuityStore {
public:
    static constexpr int schemaVersion = 2;
    // Records kept in each state collection and receipts in the navigator usage.
    static constexpr std::size_t kKeptRecords = 80;

    // `runner` runs git and must outlive the store.
    WayloftContinuityStore(WayloftPaths paths, CommandRunning& runner);

    std::filesystem::path continuityDirectory() const;
    std::filesystem::path sessionDirectory(const Uuid& sessionID) const;

    // Resolution, entering and reading.
    std::filesystem::path canonicalRepository(const std::filesystem::path& directory) const;
    // With `latest`, no session to continue and a session state that could not be read,
    // `notice` (when given) gets the sentence that says a new one starts, naming why.
    Uuid resolve(const std::filesystem::path& repository, WayloftHarness harness,
                 const std::optional<std::string>& harnessSessionID, bool latest, bool fork,
                 std::string* notice = nullptr) const;
    ContinuityBriefing enter(const Uuid& sessionID, const std::filesystem::path& repository, WayloftHarness harness,
                             const std::optional<std::string>& harnessSessionID, const std::string& reason,
                             bool knownNew) const;
    AnyJSON read(const Uuid& sessionID) const;
    AnyJSON inspect(const Uuid& sessionID) const;

    // Briefings and records.
    ContinuityBriefing briefing(const Uuid& sessionID, bool refresh, const std::string& reason) const;
    AnyJSON record(const Uuid& sessionID, const ContinuityRecordRequest& request) const;
    AnyJSON mutate(const Uuid& sessionID, const AnyJSON& request) const;

    // Building blocks, in the order every change uses them: lock, load or create, recover,
    // append, save.
    template <class Operation>
    auto withLock(const Uuid& sessionID, Operation&& operation) const {
        ContinuitySessionLock lock(sessionDirectory(sessionID));
        return operation();
    }
    ContinuityState loadState(const Uuid& sessionID) const;
    // The same from a listed session folder, whatever the letter case of its name.
    ContinuityState loadState(const Uuid& sessionID, const std::filesystem::path& directory) const;
    ContinuityState loadOrCreate(const Uuid& sessionID, const std::filesystem::path& repository) const;
    boost::json::object appendRecord(ContinuityState& state, const Uuid& sessionID, std::string_view collection,
                                     boost::json::object payload) const;
    // Writes the state, first leaving out its oldest records where it would not fit the cap
    // that every reader of "state.json" keeps, and compacting the journal past its bound.
    void save(ContinuityState& state, const Uuid& sessionID) const;
    ContinuityState recoverJournal(ContinuityState state, const Uuid& sessionID) const;

    // What a command shows of a state: all of it but where its journal stands, which
    // compaction moves without changing the thread.
    static ContinuityState shown(ContinuityState state);

    // Shared with records and mutations.
    static std::optional<std::string> repositoryPath(const ContinuityState& state);
    static void requireRepository(const ContinuityState& state, const std::filesystem::path& canonical);
    static void bind(ContinuityState& state, const Uuid& sessionID, WayloftHarness harness,
                     const std::optional<std::string>& harnessSessionID);
    static bool hasBinding(const ContinuityState& state, WayloftHarness harness, const std::string& sessionID);
    static void updateProvenance(ContinuityState& state, WayloftHarness harness, bool knownNew);

    // Observations and briefings.
    boost::json::object observation(const std::filesystem::path& repository, const std::filesystem::path& scope,
                                    const std::string& reason) const;
    std::vector<std::filesystem::path> contextualSources(const std::filesystem::path& repository,
                                                         const std::filesystem::path& scope) const;
    static ContinuityBriefing makeBriefing(const ContinuityState& state, const Uuid& sessionID);

private:
    std::filesystem::path file(const Uuid& sessionID, std::string_view name) const;

    WayloftPaths paths_;
    CommandRunning& runner_;
};

// The one rule for comparing repository paths: absolute, "." and ".." removed, symbolic
// links resolved as far as the path exists.
std::filesystem::path resolvedPath(const std::filesystem::path& path);
// The current time in the stored form, 2025-06-01T09:30:00Z.
std::string continuityTimestamp();
// A text's limit check: trimmed, 1 to `maximum` characters, else "<Label> must contain 1–N characters".
std::string boundedRequired(std::string_view text, std::string_view label, std::size_t maximum);

}  // namespace wayloft
