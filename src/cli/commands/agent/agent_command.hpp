#pragma once
// `agent install`, `agent status` and `agent remove`: the Corvane Agent's engine runtime,
// launcher links and Xcode registration.
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/commands/agent/agent_command_support.hpp"
#include "core/agent_runtime/agent_executable_link_manager.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/config/acp_registration_manager.hpp"

namespace corvane::cli {

void registerAgentCommand(CLI::App& parent, CommandContext& context);

void registerAgentInstallCommand(CLI::App& parent, CommandContext& context);
void registerAgentStatusCommand(CLI::App& parent, CommandContext& context);
void registerAgentRemoveCommand(CLI::App& parent, CommandContext& context);

// The three services every agent command sets up under one home directory.
struct AgentServices {
    AgentRuntimeManager runtime;
    AgentExecutableLinkManager links;
    ACPRegistrationManager registration;

    // The standard layout, the pinned release and the standard registration manager.
    static AgentServices standard();
};

struct AgentInstallPayload {
    std::string status = "installed";
    std::string registration;  // "automatic" or "manual_required"
    std::string engine;
    std::string engineVersion;
    std::string executablePath;
};

// The install over the given services: E054, E055 (nothing touched), then the runtime, the
// links and the registration, E056 at the first failure with the earlier results kept.
AgentInstallPayload installAgent(const AgentModesCapabilityPolicy::Evaluation& capability,
                                 const std::optional<AgentCommandSupport::HelperSources>& helpers,
                                 const AgentServices& services);

// Registration, links, runtime, in that order; E057 at the first failure. With a shared
// runtime installed the command-line link is pointed back at its newest compatible copy.
// Answers whether a registration file was deleted.
bool removeAgent(const std::optional<std::string>& xcodeBuild, const AgentServices& services);

}  // namespace corvane::cli
