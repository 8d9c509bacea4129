/*
 * Looks up the helper files and the selected Xcode's agent-mode capability for the agent commands,
 * without changing anything.
 */
#include "cli/commands/agent/agent_command_support.hpp"

#include "core/agent_runtime/runtime_file_manager.hpp"
#include "core/config/xcode_build_detector.hpp"
#include "core/platform/paths.hpp"

namespace corvane::cli::AgentCommandSupport {

std::optional<HelperSources> helperSources() { return helperSources(paths::currentExecutable()); }

std::optional<HelperSources> helperSources(const std::filesystem::path& executable) {
    if (executable.empty()) return std::nullopt;
    // The launcher is expected beside the given executable. For /usr/local/bin/corvane it is
    // /usr/local/bin/corvane-agent. If either file is not executable, no sources are returned.
    HelperSources sources{executable.parent_path() / "corvane-agent", executable};
    const auto& files = RuntimeFileManager::standard();
    if (!files.isExecutableFile(sources.launcher) || !files.isExecutableFile(sources.cli)) return std::nullopt;
    return sources;
}

AgentModesCapabilityPolicy::Evaluation capability() {
    std::vector<AgentModesCapabilityPolicy::Xcode> xcodes;
    // When no selected Xcode is detected, the list stays empty and the evaluation gets no
    // installation to qualify.
    if (const auto installation = XcodeBuildDetector::detectSelectedInstallation()) {
        xcodes.emplace_back(installation->path.string(), installation->version, installation->build);
    }
    return AgentModesCapabilityPolicy::evaluate(std::move(xcodes),
                                                AgentModesCapabilityPolicy::provenAutomaticRegistrationBuilds());
}

}  // namespace corvane::cli::AgentCommandSupport
