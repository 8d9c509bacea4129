#pragma once
// The tools that get an agent ready to route Xcode through Corvane: readiness and routing
// checks, provider keys, and Xcode's agent configuration.
#include "cli/mcp/tool_dispatcher.hpp"

namespace corvane::cli::mcp {

ToolResult preflightTool(const ToolCallContext& call);
ToolResult verifyRoutingTool(const ToolCallContext& call);
ToolResult authStatusTool(const ToolCallContext& call);
ToolResult authSetTool(const ToolCallContext& call);
ToolResult xcodeConfigInstallTool(const ToolCallContext& call);
ToolResult xcodeConfigRemoveTool(const ToolCallContext& call);

}  // namespace corvane::cli::mcp
