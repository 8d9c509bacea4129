#pragma once
// Everything the launcher's hand-over to the managed engine needs: the executable, its argument
// vector and a closed environment that carries the engine's whole configuration inline and puts
// every engine directory in a private profile. Building it (re)writes the profile's plug-in and
// shell wrapper.
#include "core/agent_runtime/agent_launch_settings.hpp"
#include "core/agent_runtime/managed_agent_runtime_layout.hpp"
#include "core/agent_runtime/runtime_file_manager.hpp"
#include "core/platform/paths.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class AgentAdapterLaunchError : public std::runtime_error {
public:
    enum class Kind { engineMissing, configUnavailable };

    static AgentAdapterLaunchError engineMissing(const std::string& path);
    static AgentAdapterLaunchError configUnavailable(const std::string& path);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    bool operator==(const AgentAdapterLaunchError& other) const {
        return kind_ == other.kind_ && path_ == other.path_;
    }

private:
    AgentAdapterLaunchError(Kind kind, std::string path, const std::string& description)
        : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}

    Kind kind_;
    std::string path_;
};

struct AgentAdapterLaunchPlan {
    std::filesystem::path executable;
    // The whole argument vector, the engine's own path first.
    std::vector<std::string> arguments;
    // The engine's entire environment: nothing else is inherited.
    EnvironmentMap environment;

    bool operator==(const AgentAdapterLaunchPlan&) const = default;

    // The profile's "attribution.mjs" and "agent-shell", without a final line feed.
    static const std::string_view attributionPlugin;
    static const std::string_view shellWrapper;

    static constexpr const char* pluginFileName = "attribution.mjs";
    static constexpr const char* shellWrapperFileName = "agent-shell";
    static constexpr std::int64_t defaultContextLimit = 200000;
    static constexpr std::int64_t maximumOutputLimit = 8000;

    // Checks the engine, writes the profile files, then builds the plan. `localProxyCredential`
    // becomes the provider's "apiKey" as it is. Throws AgentAdapterLaunchError, or json::WriteError.
    static AgentAdapterLaunchPlan make(const AgentLaunchSettings& settings, const std::string& localProxyCredential,
                                       const ManagedAgentRuntimeLayout& layout,
                                       const EnvironmentMap& inheritedEnvironment, const std::filesystem::path& home,
                                       const RuntimeFileManager& fileManager = RuntimeFileManager::standard());

    // The engine configuration object (the value of OPENCODE_CONFIG_CONTENT before writing).
    static boost::json::object configuration(const AgentLaunchSettings& settings,
                                             const std::string& localProxyCredential,
                                             const ManagedAgentRuntimeLayout& layout);
};

// "file://" and the absolute path, percent-encoded where a URL path needs it.
std::string fileURLText(const std::filesystem::path& path);

}  // namespace corvane
