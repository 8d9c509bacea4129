#pragma once
// The read-only tools over models, usage, recorded sessions and the shared proxy log. None
// takes the lifecycle gate.
#include "cli/mcp/tool_dispatcher.hpp"

namespace corvane::cli::mcp {

ToolOutcome listUpstreamModelsTool(const ToolCallContext& call);
ToolOutcome sessionStatsTool(const ToolCallContext& call);
ToolOutcome sessionHistoryTool(const ToolCallContext& call);
ToolOutcome proxyLogsTool(const ToolCallContext& call);

}  // namespace corvane::cli::mcp
