// The tools that answer "tools/call", in the order their names are compared:
// preflight, verify_routing, auth_status, auth_set, proxy_start, proxy_stop,
// proxy_restart and proxy_route_set (one handler that reads the matched name),
// proxy_status, xcode_config_install, xcode_config_remove, list_upstream_models,
// get_session_stats, get_session_history, proxy_logs.
// A tool joins by adding its entry here; a name without an entry answers "Unknown tool".
#include "cli/mcp/lifecycle_tools.hpp"
#include "cli/mcp/readiness_tools.hpp"
#include "cli/mcp/tool_dispatcher.hpp"
#include "cli/mcp/usage_tools.hpp"

namespace corvane::cli::mcp {
namespace {

const std::vector<ToolEntry>& toolTable() {
    static const std::vector<ToolEntry> table{
        {"preflight", preflightTool},
        {"verify_routing", verifyRoutingTool},
        {"auth_status", authStatusTool},
        {"auth_set", authSetTool},
        {"proxy_start", proxyStartTool},
        {"proxy_stop", proxyStopTool},
        {"proxy_restart", proxyRestartTool},
        {"proxy_route_set", proxyRestartTool},
        {"proxy_status", proxyStatusTool},
        {"xcode_config_install", xcodeConfigInstallTool},
        {"xcode_config_remove", xcodeConfigRemoveTool},
        {"list_upstream_models", listUpstreamModelsTool},
        {"get_session_stats", sessionStatsTool},
        {"get_session_history", sessionHistoryTool},
        {"proxy_logs", proxyLogsTool},
    };
    return table;
}

}  // namespace

std::span<const ToolEntry> registeredTools() { return toolTable(); }

}  // namespace corvane::cli::mcp
