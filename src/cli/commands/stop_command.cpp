#include "cli/commands/stop_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

#include <signal.h>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/daemon/proxy_stop.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/corvane_defaults.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view commandName = "stop";
constexpr double probeSeconds = 1.5;
constexpr std::chrono::milliseconds checkInterval{100};
// A process that neither ends nor starts draining after this many checks ignores SIGTERM.
constexpr int terminationRounds = 30;

// Waits for a signalled (or already draining) proxy to end by itself: a draining one for as long
// as its own drain and end may take, one that ignores the signal for 30 checks. True when it ended
// by itself; otherwise it has been sent SIGKILL (after `beforeKill`).
bool waitOrKill(pid_t pid, const std::function<void()>& beforeKill) {
    if (pid <= 1) return true;
    const auto until = std::chrono::steady_clock::now() + ProxyStop::endLimit;
    for (int round = 1; std::chrono::steady_clock::now() < until; ++round) {
        std::this_thread::sleep_for(checkInterval);
        if (!CLIProxyRuntime::processIsAlive(pid)) return true;
        if (round >= terminationRounds && !ProxyStop::isDraining(pid)) break;
    }
    beforeKill();
    ::kill(pid, SIGKILL);
    return false;
}

std::vector<NextAction> xcodeConfigNextActions() {
    if (!XcodeConfigManager::status().installed()) return {};
    NextAction remove;
    remove.id = "remove_xcode_config";
    remove.command = "corvane config remove";
    remove.message = "Xcode config can still point at a stopped proxy.";
    remove.destructive = true;
    return {remove};
}

void report(std::string_view status, pid_t pid, const std::string& text, bool json, CommandContext& context) {
    if (json) {
        boost::json::object data;
        data["status"] = status;
        data["pid"] = pid;
        printEnvelope(AgentEnvelope::forCommand(std::string(commandName), data, xcodeConfigNextActions()), context);
    } else {
        context.out << text << "\n" << std::flush;
    }
}

void runStop(std::uint16_t port, bool json, CommandContext& context) {
    if (const auto managed = PidFile::read()) {
        const pid_t pid = *managed;
        // A proxy that already drains is only waited for: a second signal would cut its answers.
        if (ProxyStop::request(pid) == ProxyStop::Request::failed) {
            const int error = errno;
            PidFile::remove();
            throw CLIFailure("E011",
                             "Failed to send SIGTERM to PID " + std::to_string(pid) + " (errno " +
                                 std::to_string(error) + ").",
                             "The process may have already exited. PID file cleaned up.");
        }
        // The wait may be long: a proxy started meanwhile keeps its PID file.
        const bool ended = waitOrKill(pid, [pid] { PidFile::release(pid); });
        PidFile::release(pid);
        if (ended) {
            report("stopped", pid, "Corvane stopped (was PID " + std::to_string(pid) + ").", json, context);
        } else {
            report("killed", pid, "Corvane force-killed (PID " + std::to_string(pid) + ").", json, context);
        }
        return;
    }

    const auto discovered = CLIProxyRuntime::discoverStartProcesses(port);
    if (!discovered.empty()) {
        std::vector<pid_t> stopped;
        for (const auto& process : discovered) {
            // Discovery checked who it is; check again right before the signal.
            if (!PidFile::isCorvaneProxyProcess(process.pid) ||
                ProxyStop::request(process.pid) == ProxyStop::Request::failed)
                continue;
            waitOrKill(process.pid, [] {});
            stopped.push_back(process.pid);
        }
        if (stopped.empty()) {
            throw CLIFailure("E011", "Found matching Corvane process(es), but failed to stop them.",
                             "Try stopping the original process/session, or kill the reported PID manually.");
        }
        report("stopped_discovered", stopped.front(),
               "Corvane stopped by discovered process PID " + std::to_string(stopped.front()) + ".", json, context);
        return;
    }

    if (LocalProxyProbe::probe(port, probeSeconds).reachable) {
        throw CLIFailure("E013",
                         "Corvane appears to be running on port " + std::to_string(port) +
                             ", but no managed PID file was found.",
                         "This instance is running unmanaged. Stop it from the original process/session, or kill it "
                         "manually before retrying.");
    }
    throw CLIFailure("E010", "No running Corvane instance found.",
                     "Is the server running? Check with 'corvane status'.");
}

}  // namespace

void registerStopCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("stop", "Stop the running proxy server.");
    auto portText = std::make_shared<std::string>(std::to_string(CorvaneDefaults::defaultPort));
    auto json = std::make_shared<bool>(false);
    addPortOption(*command, *portText, "Port to probe when PID state is unavailable.");
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, portText, json] {
        const auto port = *parsePortArgument(*portText);
        runReporting(context, commandName, *json, [&] { runStop(port, *json, context); });
    });
}

}  // namespace corvane::cli
