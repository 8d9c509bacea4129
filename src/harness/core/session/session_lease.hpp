#pragma once
// The live session lease a launch leaves in "<home>/.wayloft/sessions", and the answer of a
// status query over it.
#include "harness/core/continuity/harness.hpp"
#include "harness/core/date.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

enum class WayloftSessionActivity { starting, idle, thinking, tool, waitingPermission, error, ended };
enum class WayloftSessionMode { normal, quick, standard, deep };

inline constexpr std::array<WayloftSessionMode, 4> kAllSessionModes{
    WayloftSessionMode::normal, WayloftSessionMode::quick, WayloftSessionMode::standard, WayloftSessionMode::deep};

std::string_view rawValue(WayloftSessionActivity activity);
std::string_view rawValue(WayloftSessionMode mode);
// Exact raw values only.
std::optional<WayloftSessionActivity> sessionActivity(std::string_view raw);
std::optional<WayloftSessionMode> sessionMode(std::string_view raw);

struct WayloftSessionLease {
    std::int64_t schemaVersion = 2;
    Uuid sessionID;
    std::optional<std::string> engineSessionID;
    std::optional<WayloftHarness> harness;
    std::optional<std::string> harnessSessionID;
    std::int32_t pid = 0;
    std::string processStartToken;
    std::string repository;
    WayloftSessionMode mode = WayloftSessionMode::normal;
    Date startedAt;
    Date updatedAt;
    WayloftSessionActivity activity = WayloftSessionActivity::starting;
    std::string wayloftVersion;
    std::string behaviorPackVersion;
    std::map<std::string, int> capabilities;
    // The projection folder of the launch, so that it is never cleared away while the lease
    // is live; absent in older leases.
    std::optional<std::string> projection;
    // The PID namespace of the launch (the inode of /proc/self/ns/pid): its pid means something
    // only there. Absent in older leases, which are taken to be of the reader's namespace.
    std::optional<std::int64_t> pidNamespace;

    bool operator==(const WayloftSessionLease&) const = default;
};

// Absent optionals leave their keys out; UUIDs upper case.
boost::json::value toJSON(const WayloftSessionLease& lease, DateStyle style);
// The file form: pretty, sorted keys, "\/", ISO 8601 dates with whole seconds.
std::string encodeSessionLease(const WayloftSessionLease& lease);
// Every required key, the enumerations' values and dates with or without milliseconds;
// nothing for anything else.
std::optional<WayloftSessionLease> decodeSessionLease(std::string_view text);

struct WayloftSessionStatus {
    bool active = false;
    std::optional<WayloftSessionLease> lease;
    std::int64_t pendingSignals = 0;
    std::int64_t acknowledgedSignals = 0;

    bool operator==(const WayloftSessionStatus&) const = default;
};

// "lease" is left out when there is none.
boost::json::value toJSON(const WayloftSessionStatus& status, DateStyle style);

}  // namespace wayloft
