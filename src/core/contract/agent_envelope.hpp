#pragma once
// The machine-readable result of every --json command and every MCP tool: a success
// envelope with a payload or a failure envelope with an error, both with next actions.
// Write-only: we encode these and never read them back.
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

// A tool argument: written as the bare JSON string, integer or boolean.
struct NextActionValue {
    std::variant<std::string, std::int64_t, bool> value;

    NextActionValue(std::string text) : value(std::move(text)) {}
    NextActionValue(const char* text) : value(std::string(text)) {}
    NextActionValue(std::int64_t number) : value(number) {}
    NextActionValue(int number) : value(static_cast<std::int64_t>(number)) {}
    NextActionValue(bool flag) : value(flag) {}

    boost::json::value toJSON() const;
    bool operator==(const NextActionValue&) const = default;
};

struct NextAction {
    enum class Kind { cli, mcpTool, user };

    std::string id;  // fixed identifier such as "start_proxy"
    Kind kind = Kind::cli;
    std::optional<std::string> command;  // a complete command line
    std::optional<std::string> tool;
    std::optional<std::map<std::string, NextActionValue>> arguments;
    std::optional<std::string> message;
    bool destructive = false;  // a persistent change: only with the user's confirmation

    boost::json::value toJSON() const;
    bool operator==(const NextAction&) const = default;
};

std::string_view rawValue(NextAction::Kind kind);

struct AgentError {
    std::string code;
    std::string message;
    std::optional<std::string> suggestion;
    bool recoverable = true;

    boost::json::value toJSON() const;
    bool operator==(const AgentError&) const = default;
};

struct AgentEnvelope {
    bool ok = true;
    std::int64_t schemaVersion = 1;
    std::optional<std::string> command;
    std::optional<std::string> tool;
    std::optional<boost::json::value> data;
    std::optional<AgentError> error;
    std::vector<NextAction> nextActions;

    static AgentEnvelope forCommand(std::string command, boost::json::value data,
                                    std::vector<NextAction> nextActions = {});
    static AgentEnvelope forTool(std::string tool, boost::json::value data, std::vector<NextAction> nextActions = {});

    boost::json::value toJSON() const;
};

struct AgentErrorEnvelope {
    bool ok = false;
    std::int64_t schemaVersion = 1;
    std::optional<std::string> command;
    std::optional<std::string> tool;
    AgentError error;
    std::vector<NextAction> nextActions;

    static AgentErrorEnvelope forCommand(std::string command, AgentError error,
                                         std::vector<NextAction> nextActions = {});
    static AgentErrorEnvelope forTool(std::string tool, AgentError error, std::vector<NextAction> nextActions = {});

    boost::json::value toJSON() const;
};

// One compact line, keys sorted at every depth, "/" unescaped, no trailing line break.
// Throws json::WriteError when the value holds NaN or infinity; callers then print nothing.
struct AgentJSON {
    static std::string encode(const boost::json::value& value);
    static std::string encode(const AgentEnvelope& envelope) { return encode(envelope.toJSON()); }
    static std::string encode(const AgentErrorEnvelope& envelope) { return encode(envelope.toJSON()); }

    // What an MCP tool result carries when its envelope cannot be encoded.
    static constexpr std::string_view encodingFailureText = R"({"ok":false,"schema_version":1})";
};

}  // namespace corvane
