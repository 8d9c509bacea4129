/*
 * Maps cockpit signal types and states to their fixed wire names and writes a signal as a JSON
 * object. Both name tables are indexed by the enum's underlying value, so each table's order must
 * match its enum's declaration order.
 */
#include "harness/core/session/cockpit_signal.hpp"

namespace wayloft {
namespace {

// Index i is the type with underlying value i: retrace 0, waypoint 1, prepareLanding 2.
constexpr std::array<std::string_view, 3> kTypes{"retrace", "waypoint", "prepare-landing"};
constexpr std::array<std::string_view, 3> kStates{"pending", "delivered", "failed"};

}  // namespace

std::string_view rawValue(WayloftCockpitSignalType type) { return kTypes[static_cast<std::size_t>(type)]; }

std::optional<WayloftCockpitSignalType> cockpitSignalType(std::string_view raw) {
    for (std::size_t i = 0; i < kTypes.size(); ++i)
        if (kTypes[i] == raw) return static_cast<WayloftCockpitSignalType>(i);
    return std::nullopt;
}

std::string_view rawValue(WayloftCockpitSignal::State state) { return kStates[static_cast<std::size_t>(state)]; }

boost::json::value toJSON(const WayloftCockpitSignal& signal, DateStyle style) {
    boost::json::object object{
        {"schema_version", signal.schemaVersion},
        {"id", signal.id.upper()},
        {"session_id", signal.sessionID.upper()},
        {"type", rawValue(signal.type)},
        {"created_at", encodeDate(signal.createdAt, style)},
        {"state", rawValue(signal.state)},
    };
    // deliveredAt is written whenever present, whatever the state.
    if (signal.deliveredAt) object["delivered_at"] = encodeDate(*signal.deliveredAt, style);
    if (signal.message) object["message"] = *signal.message;
    return object;
}

}  // namespace wayloft
