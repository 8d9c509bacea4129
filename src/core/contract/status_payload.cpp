/*
 * Serializes the status report to JSON, nesting the process and HTTP states under "process" and
 * "http". Each optional field is written only when present, so a missing pid, owner, models count
 * or error leaves no key rather than a null.
 */
#include "core/contract/status_payload.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {

boost::json::value toJson(const StatusPayload::ProcessState& state) {
    boost::json::object object;
    object["managed"] = state.managed;
    if (state.pid) object["pid"] = *state.pid;
    if (state.owner) object["owner"] = *state.owner;
    return object;
}

boost::json::value toJson(const StatusPayload::HTTPState& state) {
    boost::json::object object;
    object["reachable"] = state.reachable;
    object["port"] = state.port;
    if (state.modelsCount) object["models_count"] = *state.modelsCount;
    if (state.errorMessage) object["error"] = *state.errorMessage;
    return object;
}

boost::json::value toJson(const StatusPayload& payload) {
    boost::json::object object;
    object["running"] = payload.running;
    object["process"] = toJson(payload.process);
    object["http"] = toJson(payload.http);
    object["effective_status"] = payload.effectiveStatus;
    return object;
}

}  // namespace corvane
