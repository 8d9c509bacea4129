/*
 * Builds the `agent` group from its three subcommands and assembles the services they share.
 * Unlike `acp`, the group keeps its default help group, so it appears in the root's list of
 * subcommands.
 */
#include "cli/commands/agent/agent_command.hpp"

#include <CLI/App.hpp>

#include "cli/support/standard_acp_registration.hpp"
#include "core/platform/paths.hpp"

namespace corvane::cli {
namespace {

constexpr RegisterCommand agentCommands[] = {
    registerAgentInstallCommand,
    registerAgentStatusCommand,
    registerAgentRemoveCommand,
};

}  // namespace

AgentServices AgentServices::standard() {
    const auto home = paths::homeDirectory();
    // The runtime layout and the link directory hang off the same home directory. Links go under
    // ~/.corvane/bin.
    return {AgentRuntimeManager{ManagedAgentRuntimeLayout::standard(home), AgentRuntimeRelease::pinned(),
                                AgentRuntimeManager::currentArchitecture()},
            AgentExecutableLinkManager{home / ".corvane" / "bin"}, standardRegistrationManager()};
}

void registerAgentCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("agent", "Manage Corvane Agent mode for supported Xcode installations.");
    for (RegisterCommand registerCommand : agentCommands) registerCommand(*group, context);
}

}  // namespace corvane::cli
