/*
 * Implements `acp remove`, which deletes the registration through the standard manager and turns
 * any failure into E053. It then prints a JSON envelope or one of two messages, chosen by whether
 * anything was deleted. The flag lives in a shared_ptr so the action, which runs after parsing,
 * still sees it.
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

constexpr const char* commandName = "acp remove";

// removed_plist_path and xcode_build are left out when unknown rather than written as null.
boost::json::object payload(const ACPRegistrationManager::RemovalResult& result) {
    boost::json::object data;
    data["status"] = rawValue(result.status.state);
    data["registered"] = result.status.isRegistered();
    data["removed"] = result.removed;
    if (result.removedPlistPath) data["removed_plist_path"] = *result.removedPlistPath;
    if (result.status.xcodeBuild) data["xcode_build"] = *result.status.xcodeBuild;
    return data;
}

void run(bool json, CommandContext& context) {
    const auto manager = standardRegistrationManager();
    // Removal works on every Xcode: the build only fills the reported status.
    const auto build = selectedXcodeBuild();
    ACPRegistrationManager::RemovalResult result;
    try {
        // Finding nothing to delete is not an error: it comes back as removed false and prints the
        // "No changes made" line.
        result = manager.remove(build);
    } catch (const std::exception& error) {
        throw CLIFailure("E053", std::string("Failed to remove Corvane ACP agent registration: ") + errorText(error),
                         "Check permissions under ~/Library/Developer/Xcode/CodingAssistant/ACP.");
    }
    if (json) {
        printEnvelope(AgentEnvelope::forCommand(commandName, payload(result)), context);
        return;
    }
    // Only an actual removal asks the user to relaunch Xcode.
    context.out << (result.removed ? "Corvane ACP agent registration removed. If Xcode is open, quit and relaunch Xcode "
                                     "for changes to take effect.\n"
                                   : "Corvane ACP agent was not registered. No changes made.\n")
                << std::flush;
}

}  // namespace

void registerACPRemoveCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("remove", "Remove Corvane's Xcode ACP agent registration.");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] {
        runReporting(context, commandName, *json, [&] { run(*json, context); });
    });
}

}  // namespace corvane::cli
