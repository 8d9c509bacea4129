/*
 * Builds the `auth` group, registering set, status and remove under it in the table's order. The
 * group itself gets no action, so alone it shows its help.
 */
#include "cli/commands/auth/auth_command.hpp"

#include <CLI/App.hpp>

#include "cli/commands/auth/auth_remove_command.hpp"
#include "cli/commands/auth/auth_set_command.hpp"
#include "cli/commands/auth/auth_status_command.hpp"

namespace corvane::cli {

namespace {

// In the order help lists them: set, status, remove.
constexpr RegisterCommand authCommands[] = {
    registerAuthSetCommand,
    registerAuthStatusCommand,
    registerAuthRemoveCommand,
};

}  // namespace

void registerAuthCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("auth", "Manage stored upstream API keys.");
    for (RegisterCommand registerCommand : authCommands) registerCommand(*group, context);
}

}  // namespace corvane::cli
