/*
 * Implements `agent status`, which combines the capability evaluation for the selected Xcode, the
 * managed runtime status and the registration status into one report. The report is JSON or four
 * text lines. The action runs without runReporting, so errors from these reads are not wrapped in
 * a coded failure here.
 */
#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "cli/commands/agent/agent_command.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/standard_acp_registration.hpp"

namespace corvane::cli {
namespace {

using Availability = AgentModesCapabilityPolicy::CorvaneAgentAvailability;

// hidden, and any value outside the named cases, map to "unavailable".
const char* capabilityWord(Availability::Case availability) {
    switch (availability) {
    case Availability::Case::manualRegistration: return "manual_registration";
    case Availability::Case::automaticRegistration: return "automatic_registration";
    case Availability::Case::hidden: break;
    }
    return "unavailable";
}

// Only reads: no folder, link or registration is made here.
void run(bool json, CommandContext& context) {
    const auto capability = AgentCommandSupport::capability();
    const auto services = AgentServices::standard();
    const auto runtime = services.runtime.status();
    // The build for the registration status comes from selectedXcodeBuild, apart from the
    // detection that capability() made on its own.
    const auto registration = services.registration.status(selectedXcodeBuild());

    const std::string capabilityText = capabilityWord(capability.corvaneAgent.kind);
    if (json) {
        boost::json::object data;
        data["capability"] = capabilityText;
        data["runtime"] = statusName(runtime.kind);
        data["registration"] = rawValue(registration.state);
        // True only for the manualRegistration case. Automatic registration and unavailability
        // both give false.
        data["manual_registration_required"] = capability.corvaneAgent.kind == Availability::Case::manualRegistration;
        data["executable_path"] = registration.expectedExecutablePath;
        if (registration.xcodeBuild) data["xcode_build"] = *registration.xcodeBuild;
        printEnvelope(AgentEnvelope::forCommand("agent status", data), context);
        return;
    }
    // The text form carries capability, runtime, registration and executable only. xcode_build and
    // the manual flag appear in JSON alone.
    context.out << "Corvane Agent capability: " + capabilityText + "\nRuntime: " + statusName(runtime.kind) +
                       "\nRegistration: " + std::string(rawValue(registration.state)) +
                       "\nExecutable: " + registration.expectedExecutablePath + "\n"
                << std::flush;
}

}  // namespace

void registerAgentStatusCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand(
        "status", "Show Corvane Agent capability, runtime, launcher, and Xcode registration state.");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] { run(*json, context); });
}

}  // namespace corvane::cli
