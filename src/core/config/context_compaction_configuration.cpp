/*
 * Writes the compaction flag as a one-key JSON object and reads it back, rejecting rather than
 * defaulting.
 */
#include "core/config/context_compaction_configuration.hpp"

#include <boost/json/object.hpp>

namespace corvane {

boost::json::value ContextCompactionConfiguration::toJSON() const {
    boost::json::object object;
    object["isEnabled"] = isEnabled;
    return object;
}

std::optional<ContextCompactionConfiguration> ContextCompactionConfiguration::fromJSON(
    const boost::json::value& value) {
    const boost::json::object* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* flag = object->if_contains("isEnabled");
    // A missing or non-boolean flag gives none instead of the disabled default; other keys are
    // ignored.
    if (!flag || !flag->is_bool()) return std::nullopt;
    return ContextCompactionConfiguration{flag->get_bool()};
}

}  // namespace corvane
