/*
 * Finds a called tool by exact name in the table it was built with, then hands its handler one
 * ToolCallContext that borrows the server-wide defaults, proxy state and lifecycle gate.
 * insideGate wraps a handler's body so that it runs as a gated step under the gate's lock.
 */
#include "cli/mcp/tool_dispatcher.hpp"

#include <algorithm>

#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"

namespace corvane::cli::mcp {

ToolDispatcher::ToolDispatcher(std::vector<ToolEntry> table, SessionDefaults defaults,
                               std::shared_ptr<ProxyState> proxyState, std::shared_ptr<LifecycleGate> gate)
    : table_(std::move(table)),
      defaults_(std::move(defaults)),
      proxyState_(std::move(proxyState)),
      gate_(std::move(gate)) {}

ToolOutcome insideGate(const ToolCallContext& call, ToolOutcome::Step body) {
    return ToolOutcome::gated([&gate = call.gate, body = std::move(body)] { return gate.withLock(body); });
}

ToolOutcome ToolDispatcher::call(std::string_view name, ToolArguments arguments) const {
    const auto found =
        std::find_if(table_.begin(), table_.end(), [&](const ToolEntry& entry) { return entry.name == name; });
    // A miss is answered as a tool result rather than thrown, so a mistyped name still gets a
    // tool-level error.
    if (found == table_.end()) return unknownToolResult(name);
    // An empty arguments object reads like none.
    const ToolArguments given = arguments && !arguments->empty() ? arguments : nullptr;
    // The context only borrows the dispatcher's members. The name passed on is the table's own
    // view, not the caller's.
    return found->handler(ToolCallContext{found->name, given, defaults_, *proxyState_, *gate_});
}

}  // namespace corvane::cli::mcp
