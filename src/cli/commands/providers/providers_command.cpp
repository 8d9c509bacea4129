/*
 * Registers the providers group and attaches its list subcommand beneath it.
 */
#include "cli/commands/providers/providers_command.hpp"

#include <CLI/App.hpp>

#include "cli/commands/providers/providers_list_command.hpp"

namespace corvane::cli {

void registerProvidersCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("providers", "Inspect provider metadata.");
    registerProvidersListCommand(*group, context);
}

}  // namespace corvane::cli
