#pragma once
// What the `agent` subcommands share: the two programs the launcher links point at, and
// which agent modes the selected Xcode offers. Both only look.
#include <filesystem>
#include <optional>

#include "core/config/agent_modes_capability_policy.hpp"

namespace corvane::cli::AgentCommandSupport {

struct HelperSources {
    std::filesystem::path launcher;  // "corvane-agent" beside the running program
    std::filesystem::path cli;       // the running program
    bool operator==(const HelperSources&) const = default;
};

// Beside the running program's real executable (links resolved, as the kernel reports it);
// none unless both are executable files.
std::optional<HelperSources> helperSources();
// The same rule for a given executable location.
std::optional<HelperSources> helperSources(const std::filesystem::path& executable);

// The selected Xcode, detected afresh on every call and evaluated against the proven builds.
AgentModesCapabilityPolicy::Evaluation capability();

}  // namespace corvane::cli::AgentCommandSupport
