#include "cli/commands/acp/acp_command.hpp"

#include <CLI/App.hpp>

namespace corvane::cli {
namespace {

constexpr RegisterCommand acpCommands[] = {
    registerACPRegisterCommand,
    registerACPRemoveCommand,
    registerACPStatusCommand,
};

}  // namespace

void registerACPCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("acp", "Manage Xcode ACP agent registration for Corvane.");
    for (RegisterCommand registerCommand : acpCommands) registerCommand(*group, context);
    // An empty group keeps it out of the root's list of subcommands. Set last: subcommands
    // take their group from their parent, and the group's own help lists them.
    group->group("");
}

}  // namespace corvane::cli
