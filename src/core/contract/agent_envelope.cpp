/*
 * Turns the success and failure envelopes into JSON objects. Both kinds start with the same head
 * from heading: ok, schema_version and whichever of command or tool is set. Each then adds its
 * payload or error and always a next_actions array. The forCommand and forTool factories share
 * addressed, which fills only the one name member it is given, so a factory-made envelope names a
 * command or a tool, never both. AgentJSON::encode does the final serialisation.
 */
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

// An absent optional leaves the key out entirely; it is never written as null.
void putIfPresent(boost::json::object& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// An envelope from one command or tool, named in `address`.
template <typename Envelope>
Envelope addressed(std::optional<std::string> Envelope::*address, std::string name,
                   std::vector<NextAction> nextActions) {
    Envelope envelope;
    // address is a pointer to member such as &AgentEnvelope::command. Every other member keeps its
    // default, so ok stays true for a success envelope and false for a failure one.
    envelope.*address = std::move(name);
    envelope.nextActions = std::move(nextActions);
    return envelope;
}

// The members every envelope starts with.
template <typename Envelope>
boost::json::object heading(const Envelope& envelope) {
    boost::json::object object;
    object["ok"] = envelope.ok;
    object["schema_version"] = envelope.schemaVersion;
    putIfPresent(object, "command", envelope.command);
    putIfPresent(object, "tool", envelope.tool);
    return object;
}

}  // namespace

std::string_view rawValue(NextAction::Kind kind) {
    switch (kind) {
        case NextAction::Kind::cli: return "cli";
        case NextAction::Kind::mcpTool: return "mcp_tool";
        case NextAction::Kind::user: return "user";
    }
    // Reached only by a value outside the three enumerators, which is written as "cli".
    return "cli";
}

boost::json::value NextActionValue::toJSON() const {
    // Each alternative becomes the matching JSON type: a string, a 64-bit integer or a boolean.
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
        // Arguments follow the map's sorted key order. A present but empty map gives "arguments":
        // {}.
        for (const auto& [name, argument] : *arguments) encoded[name] = argument.toJSON();
        object["arguments"] = std::move(encoded);
    }
    putIfPresent(object, "message", message);
    // destructive is written even when false, as recoverable is below.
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
    auto envelope = addressed(&AgentEnvelope::command, std::move(command), std::move(nextActions));
    envelope.data = std::move(data);
    return envelope;
}

AgentEnvelope AgentEnvelope::forTool(std::string tool, boost::json::value data, std::vector<NextAction> nextActions) {
    auto envelope = addressed(&AgentEnvelope::tool, std::move(tool), std::move(nextActions));
    envelope.data = std::move(data);
    return envelope;
}

boost::json::value AgentEnvelope::toJSON() const {
    auto object = heading(*this);
    // data and error appear only when set. next_actions is always present and is [] when there are
    // none.
    if (data) object["data"] = *data;
    if (error) object["error"] = error->toJSON();
    object["next_actions"] = encodeActions(nextActions);
    return object;
}

AgentErrorEnvelope AgentErrorEnvelope::forCommand(std::string command, AgentError error,
                                                  std::vector<NextAction> nextActions) {
    auto envelope = addressed(&AgentErrorEnvelope::command, std::move(command), std::move(nextActions));
    envelope.error = std::move(error);
    return envelope;
}

AgentErrorEnvelope AgentErrorEnvelope::forTool(std::string tool, AgentError error,
                                               std::vector<NextAction> nextActions) {
    auto envelope = addressed(&AgentErrorEnvelope::tool, std::move(tool), std::move(nextActions));
    envelope.error = std::move(error);
    return envelope;
}

boost::json::value AgentErrorEnvelope::toJSON() const {
    auto object = heading(*this);
    object["error"] = error.toJSON();
    object["next_actions"] = encodeActions(nextActions);
    return object;
}

// Serialises with the machineReadable settings of json::write.
std::string AgentJSON::encode(const boost::json::value& value) { return json::write(value, json::machineReadable); }

}  // namespace corvane
