/*
 * Implements `acp status`, which reads the registration state for the selected Xcode build and
 * changes nothing. In JSON mode the envelope carries the status fields, plus one suggested next
 * action when the agent is not registered. Otherwise it prints a multi-line message for the state.
 * Unlike register and remove, the action calls run directly rather than through runReporting, so
 * errors from reading the status are not turned into coded failures here.
 */
#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "cli/commands/acp/acp_command.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/standard_acp_registration.hpp"

namespace corvane::cli {
namespace {

using State = ACPRegistrationManager::State;

boost::json::object payload(const ACPRegistrationManager::Status& status) {
    boost::json::object data;
    data["status"] = rawValue(status.state);
    data["registered"] = status.isRegistered();
    data["agent_name"] = status.agentName;
    data["expected_executable_path"] = status.expectedExecutablePath;
    if (status.registeredExecutablePath) data["registered_executable_path"] = *status.registeredExecutablePath;
    if (status.plistPath) data["plist_path"] = *status.plistPath;
    if (status.xcodeBuild) data["xcode_build"] = *status.xcodeBuild;
    return data;
}

// Each state shows its own paths. Registered prefers the path actually registered and falls back
// to the expected one. stalePath shows both, so the mismatch is visible. notRegistered breaks out
// of the switch to the shared text after it, which also covers any value outside the three cases.
std::string humanMessage(const ACPRegistrationManager::Status& status) {
    const std::string build = status.xcodeBuild.value_or("unknown");
    switch (status.state) {
    case State::registered:
        return "Corvane ACP agent is registered.\nXcode build: " + build +
               "\nExecutable: " + status.registeredExecutablePath.value_or(status.expectedExecutablePath) +
               "\nPlist: " + status.plistPath.value_or("(unknown)");
    case State::stalePath:
        return "Corvane ACP agent is registered with a stale executable path.\nXcode build: " + build +
               "\nCurrent: " + status.registeredExecutablePath.value_or("(unknown)") +
               "\nExpected: " + status.expectedExecutablePath + "\nRun 'corvane acp register' to update it.";
    case State::notRegistered:
        break;
    }
    return "Corvane ACP agent is not registered.\nXcode build: " + build +
           "\nExpected executable: " + status.expectedExecutablePath;
}

std::vector<NextAction> nextActions(const ACPRegistrationManager::Status& status) {
    // Whenever isRegistered holds, the list is empty and the envelope suggests nothing. Otherwise
    // the one action points at `corvane acp register`.
    if (status.isRegistered()) return {};
    NextAction registration;
    registration.id = "register_acp_agent";
    registration.kind = NextAction::Kind::cli;
    registration.command = "corvane acp register";
    registration.message = "Register Corvane as an Xcode ACP agent.";
    return {registration};
}

void run(bool json, CommandContext& context) {
    const auto status = standardRegistrationManager().status(selectedXcodeBuild());
    if (json) {
        printEnvelope(AgentEnvelope::forCommand("acp status", payload(status), nextActions(status)), context);
        return;
    }
    context.out << humanMessage(status) + "\n" << std::flush;
}

}  // namespace

void registerACPStatusCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("status", "Show whether Corvane is registered as an Xcode ACP agent.");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] { run(*json, context); });
}

}  // namespace corvane::cli
