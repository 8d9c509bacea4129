/*
 * Implements `route set`, where the parsed --client picks one of two owners. For the default
 * owner, the route is switched on the shared proxy while a file lock is held, and then reported.
 * For the sibling owner, the choice is only saved to its own store with the current time and then
 * reported; no proxy is touched.
 */
#include <CLI/App.hpp>

#include <memory>
#include <optional>

#include "cli/commands/route/route_command.hpp"
#include "cli/commands/route/route_status_reporter.hpp"
#include "cli/commands/route/route_switch.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/platform/files.hpp"
#include "core/records/fernhold_route_store.hpp"

namespace corvane::cli {
namespace {

constexpr const char* lockBusy = "Another route switch is in progress";

struct RouteSetOptions {
    std::string provider;
    std::string model;
    // Kept as text and converted by parsePortArgument when the action runs.
    std::string port = "4000";
    bool json = false;
    std::string client{wayloftRouteClient};
};

void setSharedRoute(const RouteSetOptions& options, CommandContext& context) {
    const auto port = *parsePortArgument(options.port);
    // A daemon on a random port never passes the readiness polls and would then block the roll-back.
    if (port == 0) throw ValidationError("Invalid port 0. Use 1-65535.");
    // The private state directory is created before the lock on RouteStateStore::lockPath() is
    // taken.
    files::createPrivateDirectories(RouteStateStore::directory());
    {
        std::optional<RouteStateStore::Lock> lock;
        try {
            lock.emplace(RouteStateStore::lockPath());
            const auto platform = RouteSwitch::systemPlatform();
            RouteSwitch::run(*platform, options.provider, options.model, port);
        } catch (const RouteLockUnavailable&) {
            throw ValidationError(lockBusy);
        }
    }
    RouteStatusReporter::run(options.json, wayloftRouteClient, context.out);
}

void setSiblingRoute(const RouteSetOptions& options, CommandContext& context) {
    // The sibling owner's route is only recorded, stamped with the current time. Nothing is
    // started or probed.
    FernholdRouteStore(FernholdRouteStore::defaultDirectory()).save({options.provider, options.model, dates::now()});
    RouteStatusReporter::run(options.json, fernholdRouteClient, context.out);
}

}  // namespace

void registerRouteSetCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("set");
    // The options live in a shared_ptr captured by the action, so the storage the parser writes to
    // outlives this registration call.
    auto options = std::make_shared<RouteSetOptions>();
    command->add_option("--provider", options->provider)->required();
    command->add_option("--model", options->model)->required();
    addPortOption(*command, options->port, "", "--port");
    command->add_flag("--json", options->json);
    command->add_option("--client", options->client, "Route owner: wayloft or fernhold.")->capture_default_str();
    context.setAction(command, [&context, options] {
        // Rejects an unknown client before dispatch, so only the two named owners reach either
        // branch.
        RouteStatusReporter::checkClient(options->client);
        if (options->client == fernholdRouteClient) {
            setSiblingRoute(*options, context);
        } else {
            setSharedRoute(*options, context);
        }
    });
}

}  // namespace corvane::cli
