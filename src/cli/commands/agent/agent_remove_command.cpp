#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <ostream>

#include "cli/commands/agent/agent_command.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/shared_runtime.hpp"
#include "cli/support/standard_acp_registration.hpp"
#include "core/format/error_text.hpp"
#include "core/platform/files.hpp"

namespace corvane::cli {
namespace {

constexpr const char* commandName = "agent remove";

void run(bool json, CommandContext& context) {
    const bool registrationRemoved = removeAgent(selectedXcodeBuild(), AgentServices::standard());
    if (json) {
        boost::json::object data;
        data["status"] = "removed";
        data["registration_removed"] = registrationRemoved;
        printEnvelope(AgentEnvelope::forCommand(commandName, data), context);
        return;
    }
    context.out << "Corvane Agent support removed. Reopen Xcode Intelligence settings if the entry remains visible.\n"
                << std::flush;
}

// `runtime status` and the tools that run ~/.corvane/bin/corvane rely on that link: with a
// shared runtime installed it goes back to the newest compatible copy instead of away.
void restoreSharedRuntimeLink() {
    const auto home = SharedRuntime::homeDirectory();
    std::error_code ignored;
    if (!std::filesystem::is_directory(home / "cli", ignored)) return;
    const files::FileLock lock(home / "runtime.lock");
    if (const auto copy = SharedRuntime::newestCompatibleCopy()) SharedRuntime::pointStableLinkAt(*copy);
}

}  // namespace

bool removeAgent(const std::optional<std::string>& xcodeBuild, const AgentServices& services) {
    try {
        // Removal makes no build check: the build only fills the status read afterwards.
        const bool removed = services.registration.remove(xcodeBuild).removed;
        services.links.remove();
        if (services.links.cliURL() == SharedRuntime::stableLink()) restoreSharedRuntimeLink();
        // The engine profile beside the root stays.
        services.runtime.remove();
        return removed;
    } catch (const std::exception& error) {
        throw CLIFailure("E057", errorText(error),
                         "Check permissions under ~/.corvane and Xcode's CodingAssistant directory.");
    }
}

void registerAgentRemoveCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("remove", "Remove Corvane Agent registration, launcher links, and managed runtime.");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] {
        runReporting(context, commandName, *json, [&] { run(*json, context); });
    });
}

}  // namespace corvane::cli
