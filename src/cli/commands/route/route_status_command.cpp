/*
 * Registers `route status`, whose action passes the --json flag and the --client owner (by default
 * the shared-proxy owner) to RouteStatusReporter::run.
 */
#include <CLI/App.hpp>

#include <memory>

#include "cli/commands/route/route_command.hpp"
#include "cli/commands/route/route_status_reporter.hpp"

namespace corvane::cli {

void registerRouteStatusCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("status");
    // Shared pointers keep the flag and option storage alive for the action the parser invokes
    // later.
    auto json = std::make_shared<bool>(false);
    auto client = std::make_shared<std::string>(wayloftRouteClient);
    command->add_flag("--json", *json);
    command->add_option("--client", *client, "Route owner: wayloft or fernhold.")->capture_default_str();
    context.setAction(command, [&context, json, client] { RouteStatusReporter::run(*json, *client, context.out); });
}

}  // namespace corvane::cli
