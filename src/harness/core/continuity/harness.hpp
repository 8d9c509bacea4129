#pragma once
// The harnesses that take part in a continuity session, and one harness session bound to it.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

enum class WayloftHarness { opencode, zaz, claudeCode };

std::string_view identifier(WayloftHarness harness);
// Exact, case-sensitive; nothing for any other text.
std::optional<WayloftHarness> harnessNamed(std::string_view identifier);

struct ContinuityHarnessBinding {
    WayloftHarness harness = WayloftHarness::opencode;
    std::optional<std::string> sessionID;
    std::string attributionSessionID;
    std::string lastSeenAt;

    bool operator==(const ContinuityHarnessBinding&) const = default;
};

// "session_id" is left out when absent.
boost::json::value toJSON(const ContinuityHarnessBinding& binding);
// Throws std::invalid_argument when a required member is missing or of the wrong type, or the
// harness is unknown; a missing or null "session_id" reads as absent.
ContinuityHarnessBinding decodeBinding(const boost::json::value& value);

}  // namespace wayloft
