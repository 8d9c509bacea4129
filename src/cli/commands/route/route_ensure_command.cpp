#include <CLI/App.hpp>

#include <memory>
#include <ostream>

#include "cli/commands/route/route_command.hpp"
#include "cli/commands/route/route_status_reporter.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/platform/child_process.hpp"

namespace corvane::cli {
namespace {

void ensureRoute(CommandContext& context) {
    const auto route = RouteStateStore::load();
    if (!route || LocalProxyProbe::probe(route->port, routeProbeSeconds).reachable) {
        RouteStatusReporter::run(true, wayloftRouteClient, context.out);
        return;
    }
    // The child's report and errors are this process's own output.
    context.out << std::flush;
    const auto result = child_process::run({CLIProxyRuntime::currentExecutablePath(),
                                            {"route", "set", "--provider", route->provider, "--model", route->model,
                                             "--port", std::to_string(route->port), "--json"},
                                            "",
                                            std::nullopt,
                                            child_process::Output::inherited});
    if (!result.succeeded()) throw ExitCode(exitFailure);
}

}  // namespace

void registerRouteEnsureCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("ensure");
    // Accepted for callers that pass it; the report is always JSON. The action holds the
    // flag's storage, which the parser writes to.
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json);
    context.setAction(command, [&context, json] { ensureRoute(context); });
}

}  // namespace corvane::cli
