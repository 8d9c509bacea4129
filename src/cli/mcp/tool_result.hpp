#pragma once
// What a tool call answers: text items and an error flag. Every tool answers through
// toolSuccess or toolError (the envelope line, then the human text); only an unknown
// name gets a single text item.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/agent_envelope.hpp"

namespace corvane::cli::mcp {

struct ToolResult {
    std::vector<std::string> texts;
    bool isError = false;

    // {"content": [{"type": "text", "text": ...}, ...]} with "isError": true for errors only.
    boost::json::value toJSON() const;
    bool operator==(const ToolResult&) const = default;
};

ToolResult toolSuccess(std::string_view tool, boost::json::value data, std::string text,
                       std::vector<NextAction> nextActions = {});
// "recoverable" is true exactly when there are next actions.
ToolResult toolError(std::string_view tool, std::string code, std::string message,
                     std::optional<std::string> suggestion = std::nullopt, std::vector<NextAction> nextActions = {});
// "Unknown tool: <name as received>", one item, marked as an error.
ToolResult unknownToolResult(std::string_view name);

// {"type": "object", "properties": ...} plus "required" only when it names something.
boost::json::object jsonSchemaObject(boost::json::object properties, const std::vector<std::string>& required = {});

}  // namespace corvane::cli::mcp
