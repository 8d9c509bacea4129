#pragma once
// A session's journal beside its state: recovery merges the lines the state does not hold yet,
// and the writer compacts a journal grown past its bound. Internal to the store.
#include "harness/core/continuity/continuity_store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

// The state keys a journal line's copy of the state leaves out: what recovery derives itself,
// and where the journal stands.
inline constexpr std::string_view kUnjournaledKeys[] = {"evidence", "intent",         "notes",         "revision",
                                                        "updated_at", "journal_cursor", "journal_offset"};

// The state with the journal at `path` merged in. Where the state's "journal_offset" is the end
// of the line of its "journal_cursor", only the lines after it are read; otherwise, and where
// those lines might repeat older ones, the whole journal is replayed. An unreadable journal
// leaves the state as it is.
ContinuityState replayJournal(ContinuityState state, const std::filesystem::path& path);

// When the journal at `path` has grown past files::kJournalBytes and `state` holds every record
// it holds, replaces it whole (temporary file, flushed, renamed, folder flushed) by the lines
// that rebuild `state`, and points the state's offset at their end. Best effort: returns
// whether it did; the old journal stays whole whatever fails.
bool compactJournal(ContinuityState& state, const std::filesystem::path& path);

// The journal that rebuilds `state` exactly, from the state or without it: the records of its
// collections in their order with an empty copy of the state, the cursor's line last with the
// state's copy. Nothing for a state no journal gives back (a cursor that is not the newest
// record of its collection, records newer than the state, identifiers repeated).
std::optional<std::string> compactedJournal(const ContinuityState& state);

// Shared with the store.
std::int64_t integerOr(const ContinuityState& state, std::string_view key, std::int64_t fallback);
std::string textOr(const boost::json::object& object, std::string_view key, std::string fallback = {});
// The list's objects, in order; nothing else it holds.
boost::json::array objectsIn(const ContinuityState& state, std::string_view key);
void keepLast(boost::json::array& list, std::size_t count);

}  // namespace wayloft
