#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "cli/command.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/contract/status_payload.hpp"

namespace corvane::cli {

// `corvane status [--port N] [--json] [--require-running]`: who serves the port, if anyone.
void registerStatusCommand(CLI::App& parent, CommandContext& context);

// The payload for what the probe, the PID file and discovery found. A discovered process that
// drains (it gave the port up and finishes its answers) is "draining", never unhealthy.
StatusPayload statusPayload(std::uint16_t port, const ProxyProbeResult& probe, std::optional<pid_t> pidFileProcess,
                            const std::optional<CLIProxyRuntime::DiscoveredProxyProcess>& discoveredProcess);
// The human paragraph for that payload, without the final line break.
std::string statusText(const StatusPayload& payload);

}  // namespace corvane::cli
