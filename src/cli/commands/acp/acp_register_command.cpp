/*
 * Implements `acp register`, which asks the standard registration manager to register the agent
 * for the selected Xcode build and reports the result as a JSON envelope or a short message. The
 * action runs only after parsing, inside runReporting, which reports the coded CLIFailure values
 * thrown here in the chosen format.
 */
#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "cli/commands/acp/acp_command.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/standard_acp_registration.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli {
namespace {

constexpr const char* commandName = "acp register";
constexpr const char* permissionsHint = "Check permissions under ~/Library/Developer/Xcode/CodingAssistant/ACP.";

// Optional fields are written only when known, so a JSON reader finds plist_path and xcode_build
// absent rather than null.
boost::json::object payload(const ACPRegistrationManager::RegistrationResult& result) {
    boost::json::object data;
    data["status"] = rawValue(result.status.state);
    data["registered"] = result.status.isRegistered();
    data["created"] = result.created;
    data["updated"] = result.updated;
    data["adopted"] = result.adopted;
    if (result.status.plistPath) data["plist_path"] = *result.status.plistPath;
    data["expected_executable_path"] = result.status.expectedExecutablePath;
    if (result.status.xcodeBuild) data["xcode_build"] = *result.status.xcodeBuild;
    return data;
}

void run(bool json, CommandContext& context) {
    const auto manager = standardRegistrationManager();
    const auto build = selectedXcodeBuild();
    ACPRegistrationManager::RegistrationResult result;
    try {
        // An unsupported build gets E051 with the manual route and the executable path to enter.
        // Any other std::exception becomes E052 with the permissions hint.
        result = manager.registerAgent(build);
    } catch (const ACPRegistrationManager::UnsupportedXcodeBuild& error) {
        throw CLIFailure("E051",
                         "Automatic ACP registration is not enabled for Xcode build " + error.build.value_or("unknown") + ".",
                         "Use Xcode Settings -> Intelligence -> Agents to add Corvane manually. Executable: " +
                             manager.executablePath);
    } catch (const std::exception& error) {
        throw CLIFailure("E052", std::string("Failed to register Corvane ACP agent: ") + errorText(error), permissionsHint);
    }
    if (json) {
        printEnvelope(AgentEnvelope::forCommand(commandName, payload(result)), context);
        return;
    }
    context.out << "Corvane ACP agent registered.\nExecutable: " + result.status.expectedExecutablePath +
                       "\nIf Xcode is open, quit and relaunch Xcode for changes to take effect.\n"
                << std::flush;
}

}  // namespace

void registerACPRegisterCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("register", "Register Corvane as an Xcode ACP agent.");
    // The flag is held through a shared_ptr that the action captures, so it stays alive after this
    // function returns: CLI11 writes it during parsing, and the action reads it later.
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] {
        runReporting(context, commandName, *json, [&] { run(*json, context); });
    });
}

}  // namespace corvane::cli
