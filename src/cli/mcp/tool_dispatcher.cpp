#include "cli/mcp/tool_dispatcher.hpp"

#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"

namespace corvane::cli::mcp {

ToolDispatcher::ToolDispatcher(std::vector<ToolEntry> table, SessionDefaults defaults,
                               std::shared_ptr<ProxyState> proxyState, std::shared_ptr<LifecycleGate> gate)
    : table_(std::move(table)),
      defaults_(std::move(defaults)),
      proxyState_(std::move(proxyState)),
      gate_(std::move(gate)) {}

ToolResult ToolDispatcher::call(std::string_view name, ToolArguments arguments) const {
    for (const auto& entry : table_) {
        if (entry.name != name) continue;
        // An empty arguments object reads like none.
        const ToolArguments given = arguments && !arguments->empty() ? arguments : nullptr;
        return entry.handler(ToolCallContext{entry.name, given, defaults_, *proxyState_, *gate_});
    }
    return unknownToolResult(name);
}

}  // namespace corvane::cli::mcp
