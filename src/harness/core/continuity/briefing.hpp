#pragma once
// The compact, size-bounded view of one continuity session that is handed to an agent.
#include "harness/core/any_json.hpp"
#include "harness/core/continuity/harness.hpp"
#include "harness/core/continuity/thread_provenance.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

struct ContinuityBriefing {
    static constexpr std::string_view kNotice =
        "Wayloft bearings separate current observations, human intent, and advisory interpretation. Historical "
        "notes are context, not current truth. Interpretations cannot certify verification or completion. "
        "Compact projection: document bodies remain local; read listed applicable instructions before editing. "
        "Fields may be shortened or omitted.";
    // The four projected parts, written compact with "\/", stay within this many bytes.
    static constexpr std::size_t kByteBudget = 14000;

    std::int64_t schemaVersion = 2;
    Uuid logicalSessionID;
    std::string repository;
    std::optional<AnyJSON> current;
    std::vector<AnyJSON> intent;
    std::vector<AnyJSON> navigator;
    std::vector<AnyJSON> evidence;
    std::vector<ContinuityHarnessBinding> harnessBindings;
    std::string notice{kNotice};
    std::optional<ThreadProvenance> threadProvenance;

    bool operator==(const ContinuityBriefing&) const = default;
};

// "logical_session_id" in upper case; "current" and "thread_provenance" left out when absent.
boost::json::value toJSON(const ContinuityBriefing& briefing);

// A value shortened for a briefing: the repository path written ".", the user's home "~"
// (each only where the path stands whole), texts cut to 1,000 characters, lists to 32 items,
// and "excerpt", "diff" and "metadata" dropped from objects.
boost::json::value compactForBriefing(const boost::json::value& value, std::string_view repository,
                                      std::string_view home);
// Every whole occurrence of `path` replaced: not preceded by a letter, digit, ".", "-", "_",
// "~" or "/", and followed by the end, "/", or anything but a letter, digit, ".", "-", "_" or
// "~". An empty path or "/" changes nothing.
std::string replaceWholePath(std::string_view text, std::string_view path, std::string_view replacement);

}  // namespace wayloft
