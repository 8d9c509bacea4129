#include "cli/commands/capabilities_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>
#include <string_view>
#include <utility>

#include "core/format/json.hpp"

namespace corvane::cli {
namespace {

// Other programs check these before they rely on this executable; a contract this build
// does not implement is simply absent.
constexpr std::pair<std::string_view, int> contracts[] = {
    {"route_control", 2},
    {"route_test", 1},
    {"active_model_aliasing", 1},
    {"request_attribution", 2},
    {"session_storage", 2},
    {"independent_request", 2},
    {"page_agent_copy", 1},
    {"fernhold_route", 1},
    {"route_metadata", 2},
    {"attributed_usage", 2},
};

}  // namespace

std::string capabilitiesLine() {
    boost::json::object versions;
    for (const auto& [name, version] : contracts) versions[name] = version;
    json::WriteOptions options;
    options.sortedKeys = true;
    return json::write(versions, options);
}

void registerCapabilitiesCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("capabilities", "Report machine-readable integration contract versions.");
    // Accepted for symmetry with the other commands; the output is always JSON.
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json);
    context.setAction(command, [&context, json] { context.out << capabilitiesLine() + "\n"; });
}

}  // namespace corvane::cli
