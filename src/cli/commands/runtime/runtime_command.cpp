/*
 * Creates the `runtime` subcommand group and hands it, with the one shared context, to each
 * registrar in runtimeCommands in table order.
 */
#include "cli/commands/runtime/runtime_command.hpp"

#include <CLI/App.hpp>

#include "cli/commands/runtime/runtime_activate_command.hpp"
#include "cli/commands/runtime/runtime_status_command.hpp"

namespace corvane::cli {

namespace {

// Adding a registrar here is all a new runtime subcommand needs; its place in the table sets when
// it is added.
constexpr RegisterCommand runtimeCommands[] = {
    registerRuntimeActivateCommand,
    registerRuntimeStatusCommand,
};

}  // namespace

void registerRuntimeCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("runtime", "Manage the shared versioned CLI runtime.");
    for (RegisterCommand registerCommand : runtimeCommands) registerCommand(*group, context);
}

}  // namespace corvane::cli
