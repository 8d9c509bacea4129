#include "core/contract/agent_envelope.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/format/json.hpp"

namespace corvane {
namespace {

boost::json::array encodeActions(const std::vector<NextAction>& actions) {
    boost::json::array array;
    array.reserve(actions.size());
    for (const NextAction& action : actions) array.push_back(action.toJSON());
    return array;
}

void putIfPresent(boost::json::object& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

std::string_view rawValue(NextAction::Kind kind) {
    switch (kind) {
        case NextAction::Kind::cli: return "cli";
        case NextAction::Kind::mcpTool: return "mcp_tool";
        case NextAction::Kind::user: return "user";
    }
    return "cli";
}

boost::json::value NextActionValue::toJSON() const {
    return std::visit([](const auto& held) { return boost::json::value(held); }, value);
}

boost::json::value NextAction::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["kind"] = rawValue(kind);
    putIfPresent(object, "command", command);
    putIfPresent(object, "tool", tool);
    if (arguments) {
        boost::json::object encoded;
        for (const auto& [name, argument] : *arguments) encoded[name] = argument.toJSON();
        object["arguments"] = std::move(encoded);
    }
    putIfPresent(object, "message", message);
    object["destructive"] = destructive;
    return object;
}

boost::json::value AgentError::toJSON() const {
    boost::json::object object;
    object["code"] = code;
    object["message"] = message;
    putIfPresent(object, "suggestion", suggestion);
    object["recoverable"] = recoverable;
    return object;
}

AgentEnvelope AgentEnvelope::forCommand(std::string command, boost::json::value data,
                                        std::vector<NextAction> nextActions) {
    AgentEnvelope envelope;
    envelope.command = std::move(command);
    envelope.data = std::move(data);
    envelope.nextActions = std::move(nextActions);
    return envelope;
}

AgentEnvelope AgentEnvelope::forTool(std::string tool, boost::json::value data, std::vector<NextAction> nextActions) {
    AgentEnvelope envelope;
    envelope.tool = std::move(tool);
    envelope.data = std::move(data);
    envelope.nextActions = std::move(nextActions);
    return envelope;
}

boost::json::value AgentEnvelope::toJSON() const {
    boost::json::object object;
    object["ok"] = ok;
    object["schema_version"] = schemaVersion;
    putIfPresent(object, "command", command);
    putIfPresent(object, "tool", tool);
    if (data) object["data"] = *data;
    if (error) object["error"] = error->toJSON();
    object["next_actions"] = encodeActions(nextActions);
    return object;
}

AgentErrorEnvelope AgentErrorEnvelope::forCommand(std::string command, AgentError error,
                                                  std::vector<NextAction> nextActions) {
    AgentErrorEnvelope envelope;
    envelope.command = std::move(command);
    envelope.error = std::move(error);
    envelope.nextActions = std::move(nextActions);
    return envelope;
}

AgentErrorEnvelope AgentErrorEnvelope::forTool(std::string tool, AgentError error,
                                               std::vector<NextAction> nextActions) {
    AgentErrorEnvelope envelope;
    envelope.tool = std::move(tool);
    envelope.error = std::move(error);
    envelope.nextActions = std::move(nextActions);
    return envelope;
}

boost::json::value AgentErrorEnvelope::toJSON() const {
    boost::json::object object;
    object["ok"] = ok;
    object["schema_version"] = schemaVersion;
    putIfPresent(object, "command", command);
    putIfPresent(object, "tool", tool);
    object["error"] = error.toJSON();
    object["next_actions"] = encodeActions(nextActions);
    return object;
}

std::string AgentJSON::encode(const boost::json::value& value) { return json::write(value, json::machineReadable); }

}  // namespace corvane
