/*
 * Builds the provider table as a single JSON line and registers the list subcommand that prints
 * it.
 */
#include "cli/commands/providers/providers_list_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"

namespace corvane::cli {

std::string providersListLine() {
    boost::json::array providers;
    // One entry per provider in allCases order; credential_required is true exactly for the
    // non-local providers.
    for (UpstreamProvider provider : UpstreamProvider::allCases()) {
        boost::json::object entry;
        entry["id"] = provider.rawValue();
        entry["title"] = provider.title();
        // Whether a key is needed, not whether one is stored.
        entry["credential_required"] = !provider.isLocal();
        providers.push_back(std::move(entry));
    }
    boost::json::object payload;
    payload["providers"] = std::move(providers);
    json::WriteOptions options;
    // Sorted keys keep the output byte-identical from run to run, whatever order the keys were
    // inserted in.
    options.sortedKeys = true;
    return json::write(payload, options);
}

void registerProvidersListCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("list", "");
    // Accepted and ignored: the output is always JSON.
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json);
    context.setAction(command, [&context, json] { context.out << providersListLine() + "\n"; });
}

}  // namespace corvane::cli
