#pragma once
// A cockpit signal: a request, queued by the harness, that the live engine run one of its
// commands at its next idle moment.
#include "harness/core/date.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

// Each value names the engine command it asks for.
enum class WayloftCockpitSignalType { retrace, waypoint, prepareLanding };

inline constexpr std::array<WayloftCockpitSignalType, 3> kAllCockpitSignalTypes{
    WayloftCockpitSignalType::retrace, WayloftCockpitSignalType::waypoint, WayloftCockpitSignalType::prepareLanding};

std::string_view rawValue(WayloftCockpitSignalType type);
// Exact raw values only.
std::optional<WayloftCockpitSignalType> cockpitSignalType(std::string_view raw);

struct WayloftCockpitSignal {
    enum class State { pending, delivered, failed };

    std::int64_t schemaVersion = 1;
    Uuid id;
    Uuid sessionID;
    WayloftCockpitSignalType type = WayloftCockpitSignalType::retrace;
    Date createdAt;
    std::optional<Date> deliveredAt;
    State state = State::pending;
    std::optional<std::string> message;

    bool operator==(const WayloftCockpitSignal&) const = default;
};

std::string_view rawValue(WayloftCockpitSignal::State state);

// Absent optionals leave their keys out; UUIDs upper case.
boost::json::value toJSON(const WayloftCockpitSignal& signal, DateStyle style);

}  // namespace wayloft
