/*
 * Builds the `route` command group and attaches its status, set, ensure and test subcommands, each
 * of which registers its own options and action.
 */
#include "cli/commands/route/route_command.hpp"

#include <CLI/App.hpp>

namespace corvane::cli {

void registerRouteCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("route", "Manage the shared CLI-owned route.");
    registerRouteStatusCommand(*group, context);
    registerRouteSetCommand(*group, context);
    registerRouteEnsureCommand(*group, context);
    registerRouteTestCommand(*group, context);
}

}  // namespace corvane::cli
