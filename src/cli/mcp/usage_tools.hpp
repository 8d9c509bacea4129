#pragma once
// The read-only tools over models, usage, recorded sessions and the shared proxy log. None
// takes the lifecycle gate.
#include "cli/mcp/tool_dispatcher.hpp"

namespace corvane::cli::mcp {

ToolResult listUpstreamModelsTool(const ToolCallContext& call);
ToolResult sessionStatsTool(const ToolCallContext& call);
ToolResult sessionHistoryTool(const ToolCallContext& call);
ToolResult proxyLogsTool(const ToolCallContext& call);

}  // namespace corvane::cli::mcp
