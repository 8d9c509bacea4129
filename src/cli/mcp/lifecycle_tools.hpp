#pragma once
// The tools that start, stop, replace and inspect the proxy inside the MCP server process,
// and the route switch that records the replaced proxy as the shared route.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "cli/mcp/tool_dispatcher.hpp"

namespace corvane {
struct ProxyConfiguration;
}

namespace corvane::cli::mcp {

// The "data" of the start, restart and route-switch results.
struct ProxyLifecyclePayload {
    std::string status;  // "started" or "restarted"
    std::int64_t port = 0;
    std::string provider;
    std::optional<std::string> model;  // the argument exactly as given; absent when not given
};
boost::json::value toJson(const ProxyLifecyclePayload& payload);

ToolOutcome proxyStartTool(const ToolCallContext& call);
ToolOutcome proxyStopTool(const ToolCallContext& call);
// "proxy_restart" and "proxy_route_set" (the route switch is told by the name it was called by).
ToolOutcome proxyRestartTool(const ToolCallContext& call);
ToolOutcome proxyStatusTool(const ToolCallContext& call);

// The step inside the gate: stop what runs, start `configuration`, and answer with `started`
// for the bound port while the gate is still held. When the start fails, the previous
// configuration is started again on the port it had bound (its outcome ignored) and the call
// answers with `failed` for the start's failure.
ToolOutcome restartProxy(const ToolCallContext& call, ProxyConfiguration configuration,
                         std::function<ToolResult(std::uint16_t boundPort)> started,
                         std::function<ToolResult(const std::exception&)> failed);

}  // namespace corvane::cli::mcp
