#pragma once
// Whether the proxy may replace known system-prompt sections by shorter texts.
#include <boost/json/value.hpp>

#include <optional>

namespace corvane {

struct ContextCompactionConfiguration {
    bool isEnabled = false;

    static ContextCompactionConfiguration enabled() { return {true}; }
    static ContextCompactionConfiguration disabled() { return {false}; }

    // {"isEnabled": bool}
    boost::json::value toJSON() const;
    // Requires "isEnabled" as a boolean.
    static std::optional<ContextCompactionConfiguration> fromJSON(const boost::json::value& value);

    bool operator==(const ContextCompactionConfiguration&) const = default;
};

}  // namespace corvane
