#pragma once
// The tools that get an agent ready to route Xcode through Corvane: readiness and routing
// checks, provider keys, and Xcode's agent configuration.
#include "cli/mcp/tool_dispatcher.hpp"

namespace corvane::cli::mcp {

ToolOutcome preflightTool(const ToolCallContext& call);
ToolOutcome verifyRoutingTool(const ToolCallContext& call);
ToolOutcome authStatusTool(const ToolCallContext& call);
ToolOutcome authSetTool(const ToolCallContext& call);
ToolOutcome xcodeConfigInstallTool(const ToolCallContext& call);
ToolOutcome xcodeConfigRemoveTool(const ToolCallContext& call);

}  // namespace corvane::cli::mcp
