#pragma once
// What a tool call answers: text items and an error flag. Every tool answers through
// toolSuccess or toolError (the envelope line, then the human text), both held to the answer
// budget of the thread that makes them; only an unknown name gets a single text item.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mcp/answer_budget.hpp"
#include "core/contract/agent_envelope.hpp"

namespace corvane::cli::mcp {

struct ToolResult {
    std::vector<std::string> texts;
    bool isError = false;

    // {"content": [{"type": "text", "text": ...}, ...]} with "isError": true for errors only.
    boost::json::value toJSON() const;
    bool operator==(const ToolResult&) const = default;
};

// What a tool call gives back: its result, or the next step towards it. The work of the
// lifecycle tools that must not interleave is a gated step: only that step holds one of the
// few lifecycle workers, and what comes before and after it runs where every other call runs.
class ToolOutcome {
public:
    using Step = std::function<ToolOutcome()>;

    ToolOutcome(ToolResult result) : result_(std::move(result)) {}  // NOLINT(google-explicit-constructor)
    // A step for a lifecycle worker; it takes the gate itself.
    static ToolOutcome gated(Step step) { return {std::move(step), true}; }
    // A step for any worker.
    static ToolOutcome then(Step step) { return {std::move(step), false}; }

    bool settled() const { return !step_; }
    bool waitsForGate() const { return gated_; }
    ToolResult& result() { return result_; }
    ToolOutcome next() const { return step_(); }
    // Runs every step here, in turn.
    ToolResult settle() &&;

private:
    ToolOutcome(Step step, bool gated) : step_(std::move(step)), gated_(gated) {}

    ToolResult result_;
    Step step_;
    bool gated_ = false;
};

// Held to the answer budget: a result past it is cut, and its text says what was left out and
// how `whole` shows all of it (by default a narrower call of the same tool).
ToolResult toolSuccess(std::string_view tool, boost::json::value data, std::string text,
                       std::vector<NextAction> nextActions = {}, const WholeAnswer& whole = {});
// "recoverable" is true exactly when there are next actions. Held to the answer budget as a
// success is; its text (the message) then says what was left out.
ToolResult toolError(std::string_view tool, std::string code, std::string message,
                     std::optional<std::string> suggestion = std::nullopt, std::vector<NextAction> nextActions = {});
// "Unknown tool: <name as received>", one item, marked as an error; a name past the answer
// budget is cut.
ToolResult unknownToolResult(std::string_view name);

// {"type": "object", "properties": ...} plus "required" only when it names something.
boost::json::object jsonSchemaObject(boost::json::object properties, const std::vector<std::string>& required = {});

}  // namespace corvane::cli::mcp
