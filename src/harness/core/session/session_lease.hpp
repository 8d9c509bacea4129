#pragma once
// The live session lease a launch leaves in "<home>/.wayloft/sessions", as its readers see it.
#include "harness/core/continuity/harness.hpp"
#include "harness/core/date.hpp"
#include "harness/core/uuid.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

struct WayloftSessionLease {
    std::int64_t schemaVersion = 2;
    Uuid sessionID;
    std::optional<std::string> engineSessionID;
    std::optional<WayloftHarness> harness;
    std::optional<std::string> harnessSessionID;
    std::int32_t pid = 0;
    std::string processStartToken;
    std::string repository;
    std::string mode;
    Date startedAt;
    Date updatedAt;
    std::string activity;
    std::string wayloftVersion;
    std::string behaviorPackVersion;
    std::map<std::string, int> capabilities;

    bool operator==(const WayloftSessionLease&) const = default;
};

// Every required key, the enumerations' values and dates with or without milliseconds;
// nothing for anything else.
std::optional<WayloftSessionLease> decodeSessionLease(std::string_view text);

}  // namespace wayloft
