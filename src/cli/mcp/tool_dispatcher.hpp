#pragma once
// Routes a "tools/call" to its tool by exact name through a table that the tools register
// into. The session defaults, the proxy state and the lifecycle gate are made once per
// server and handed to every call.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mcp/tool_arguments.hpp"
#include "cli/mcp/tool_result.hpp"
#include "cli/support/cli_option_modes.hpp"

namespace corvane::cli::mcp {

class LifecycleGate;
class ProxyState;

// The `serve` options, captured once; tools fall back on them when an argument is absent.
struct SessionDefaults {
    std::uint16_t port = 4000;
    std::optional<std::string> provider;
    std::optional<std::string> key;
    std::optional<std::string> upstreamURL;
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
    CLIContextCompactionMode contextCompaction = CLIContextCompactionMode::automatic;
};

struct ToolCallContext {
    std::string_view tool;  // the name as matched: every result of the call carries it
    ToolArguments arguments;
    const SessionDefaults& defaults;
    ProxyState& proxyState;
    LifecycleGate& gate;
};

// A tool answers with its result, or with the step that gets it (insideGate). Throwing is kept
// for the failures that have no tool result (the server answers them with a JSON-RPC internal
// error).
using ToolHandler = ToolOutcome (*)(const ToolCallContext& call);

struct ToolEntry {
    std::string_view name;
    ToolHandler handler;
};

// The step that runs `body` inside the lifecycle gate, on a lifecycle worker. What `body`
// leaves to do after the gate it returns as a ToolOutcome::then step. Whatever `body` needs it
// captures by value: the call's arguments are gone by the time it runs.
ToolOutcome insideGate(const ToolCallContext& call, ToolOutcome::Step body);

// The tools that answer calls, in the order their names are compared (tool_table.cpp).
std::span<const ToolEntry> registeredTools();

class ToolDispatcher {
public:
    ToolDispatcher(std::vector<ToolEntry> table, SessionDefaults defaults, std::shared_ptr<ProxyState> proxyState,
                   std::shared_ptr<LifecycleGate> gate);

    // Exact, case-sensitive name match; an unknown name gets the unknown-tool result.
    ToolOutcome call(std::string_view name, ToolArguments arguments) const;

    const SessionDefaults& defaults() const { return defaults_; }
    ProxyState& proxyState() const { return *proxyState_; }

private:

    std::vector<ToolEntry> table_;
    SessionDefaults defaults_;
    std::shared_ptr<ProxyState> proxyState_;
    std::shared_ptr<LifecycleGate> gate_;
};

}  // namespace corvane::cli::mcp
