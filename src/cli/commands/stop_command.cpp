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
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view commandName = "stop";
constexpr double probeSeconds = 1.5;
// A process that ignores SIGTERM is killed after this many checks, 0.1 second apart.
constexpr int terminationRounds = 30;

// Whether the process ended within the rounds; when it did not it has been sent SIGKILL.
bool waitOrKill(pid_t pid, const std::function<void()>& beforeKill) {
    if (pid <= 1) return true;
    for (int round = 0; round < terminationRounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!CLIProxyRuntime::processIsAlive(pid)) return true;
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
        if (::kill(pid, SIGTERM) != 0) {
            const int error = errno;
            PidFile::remove();
            throw CLIFailure("E011",
                             "Failed to send SIGTERM to PID " + std::to_string(pid) + " (errno " +
                                 std::to_string(error) + ").",
                             "The process may have already exited. PID file cleaned up.");
        }
        const bool ended = waitOrKill(pid, [] { PidFile::remove(); });
        PidFile::remove();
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
            if (!PidFile::isCorvaneProxyProcess(process.pid) || ::kill(process.pid, SIGTERM) != 0) continue;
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
    auto portText = std::make_shared<std::string>("4000");
    auto json = std::make_shared<bool>(false);
    addPortOption(*command, *portText, "Port to probe when PID state is unavailable.");
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, portText, json] {
        const auto port = *parsePortArgument(*portText);
        runReporting(context, commandName, *json, [&] { runStop(port, *json, context); });
    });
}

}  // namespace corvane::cli
