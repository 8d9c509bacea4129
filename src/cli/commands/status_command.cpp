/*
 * Reports on `corvane status`. It probes the port, reads the PID file and, only when no PID file
 * exists, scans the process list for start processes on that port. statusPayload folds these into
 * one effectiveStatus string. statusText renders that status as a sentence, and JSON mode prints
 * the payload in an envelope instead. With `--require-running`, an unreachable port becomes
 * E020_PROXY_STOPPED with exit code 3 before any report is printed.
 */
#include "cli/commands/status_command.hpp"

#include <CLI/App.hpp>

#include <memory>
#include <ostream>

#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "core/config/corvane_defaults.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view commandName = "status";
constexpr double probeSeconds = 1.5;
// The exit code for `--require-running` when the port does not answer.
constexpr int exitNotRunning = 3;

// Both helpers return an empty string when their value is absent, so the extra line simply
// disappears from the text.
std::string modelsLine(const StatusPayload& payload) {
    if (!payload.http.modelsCount) return {};
    return "\n  Models available: " + std::to_string(*payload.http.modelsCount);
}

std::string errorLine(const StatusPayload& payload) {
    if (!payload.http.errorMessage) return {};
    return "\n  Probe error: " + *payload.http.errorMessage;
}

void runStatus(std::uint16_t port, bool json, bool requireRunning, CommandContext& context) {
    const auto probe = LocalProxyProbe::probe(port, probeSeconds);
    const auto pidFileProcess = PidFile::read();
    std::optional<CLIProxyRuntime::DiscoveredProxyProcess> discovered;
    // Process discovery runs only without a PID file. With a PID file, discovered stays empty and
    // the PID file decides the status.
    if (!pidFileProcess) {
        for (const auto& process : CLIProxyRuntime::discoverStartProcesses(port)) {
            // One that serves the port first; one that drains only while nothing answers there.
            if (!process.draining) {
                discovered = process;
                break;
            }
            // Example: a draining process listed before a serving one is replaced by the serving
            // one. A lone draining process is kept only while the probe fails.
            if (!discovered && !probe.reachable) discovered = process;
        }
    }
    // Only reachability matters here. A PID file or a discovered process does not save an
    // unreachable proxy from the failure.
    if (requireRunning && !probe.reachable) {
        NextAction start;
        start.id = "start_proxy";
        start.command = "corvane start --port " + std::to_string(port);
        throw CLIFailure("E020_PROXY_STOPPED", "Corvane is not reachable on 127.0.0.1:" + std::to_string(port) + ".",
                         "Run 'corvane start --port " + std::to_string(port) + "' or 'corvane setup xcode'.",
                         {start}, exitNotRunning);
    }
    const auto payload = statusPayload(port, probe, pidFileProcess, discovered);
    if (json) {
        printEnvelope(AgentEnvelope::forCommand(std::string(commandName), toJson(payload)), context);
    } else {
        context.out << statusText(payload) << "\n" << std::flush;
    }
}

}  // namespace

StatusPayload statusPayload(std::uint16_t port, const ProxyProbeResult& probe, std::optional<pid_t> pidFileProcess,
                            const std::optional<CLIProxyRuntime::DiscoveredProxyProcess>& discoveredProcess) {
    StatusPayload payload;
    payload.http.reachable = probe.reachable;
    payload.http.port = port;
    payload.http.modelsCount = probe.modelCount;
    payload.http.errorMessage = probe.errorMessage;
    // Precedence: a PID file comes first, then a discovered process, then the probe alone.
    if (pidFileProcess) {
        payload.process = {true, *pidFileProcess, "cli"};
        payload.effectiveStatus = probe.reachable ? "running" : "running_unhealthy";
    } else if (discoveredProcess) {
        payload.process = {true, discoveredProcess->pid, "cli_discovered"};
        // A draining process is reported as "draining" whether or not the probe answered.
        if (discoveredProcess->draining) {
            payload.effectiveStatus = "draining";
        } else {
            payload.effectiveStatus = probe.reachable ? "running_discovered" : "running_unhealthy_discovered";
        }
    } else {
        // Without any known process, a reachable port is credited to an external or GUI owner.
        payload.process = {false, std::nullopt, probe.reachable ? "external_or_gui" : "none"};
        payload.effectiveStatus = probe.reachable ? "running_unmanaged" : "stopped";
    }
    // Every status except "stopped" counts as running, including the unhealthy and draining ones.
    payload.running = payload.effectiveStatus != "stopped";
    return payload;
}

std::string statusText(const StatusPayload& payload) {
    const std::string port = std::to_string(payload.http.port);
    // The pid text is empty when no process is known. Only the statuses that have a process print
    // it.
    const std::string pid = payload.process.pid ? std::to_string(*payload.process.pid) : std::string();
    const auto& status = payload.effectiveStatus;
    if (status == "running") return "Corvane is running (PID " + pid + ", port " + port + ")" + modelsLine(payload);
    if (status == "running_unhealthy") {
        return "Corvane has a managed PID file but did not respond on port " + port + "." + errorLine(payload);
    }
    if (status == "running_discovered") {
        return "Corvane is running (PID " + pid + ", port " + port +
               "), discovered from the process list without PID file." + modelsLine(payload);
    }
    if (status == "running_unhealthy_discovered") {
        return "Corvane process was discovered (PID " + pid + ", port " + port + ") but /v1/models did not respond." +
               errorLine(payload);
    }
    if (status == "draining") {
        return "Corvane is stopping (PID " + pid + ", port " + port +
               "): it no longer accepts requests and finishes the answers in flight.";
    }
    if (status == "running_unmanaged") {
        const std::string count =
            payload.http.modelsCount ? " (" + std::to_string(*payload.http.modelsCount) + " models)" : std::string();
        return "Corvane is responding on port " + port + count +
               ", but no CLI PID file was found. Owner: external_or_gui.";
    }
    // Reached by "stopped" and by any status not matched above.
    return "Corvane is not running." + errorLine(payload);
}

void registerStatusCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("status", "Check the proxy server status.");
    auto portText = std::make_shared<std::string>(std::to_string(CorvaneDefaults::defaultPort));
    auto json = std::make_shared<bool>(false);
    // Flags with no options struct are kept in shared pointers so the action lambda can read them
    // after parsing.
    auto requireRunning = std::make_shared<bool>(false);
    addPortOption(*command, *portText, "Port to probe for health check.");
    command->add_flag("--json", *json, "Emit JSON output.");
    command->add_flag("--require-running", *requireRunning, "Exit non-zero unless the proxy is reachable.");
    context.setAction(command, [&context, portText, json, requireRunning] {
        const auto port = *parsePortArgument(*portText);
        runReporting(context, commandName, *json, [&] { runStatus(port, *json, *requireRunning, context); });
    });
}

}  // namespace corvane::cli
