#pragma once
// The user's choice for the Xcode agent, "current-selection.json" beside the other configuration.
// The companion application writes it; the agent launcher and every command that starts a proxy
// read it. Reading never fails: anything unusable gives the defaults.
#include "core/config/corvane_defaults.hpp"
#include "core/models/upstream_model.hpp"
#include "core/platform/paths.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct AgentLaunchSettings {
    // Stored as "auto", "observe-only", "off", matched exactly (no aliases, unlike the option).
    enum class PromptCachingMode { automatic, observeOnly, off };

    static constexpr std::int64_t currentSchema = 3;
    static constexpr const char* fileName = "current-selection.json";
    // The file is small; a bigger one is not ours and is not read.
    static constexpr std::size_t maxFileBytes = 1024 * 1024;

    std::int64_t schema = currentSchema;
    std::uint16_t port = CorvaneDefaults::defaultPort;
    std::optional<std::string> modelID;
    std::optional<std::string> upstreamLabel;
    std::optional<std::string> providerID;
    std::optional<std::string> upstreamURL;
    // The name under which the upstream key is stored, never the key.
    std::optional<std::string> credentialKey;
    PromptCachingMode promptCachingMode = PromptCachingMode::automatic;
    bool contextCompactionEnabled = false;
    std::optional<UpstreamModel> modelMetadata;

    bool operator==(const AgentLaunchSettings&) const = default;

    // <config directory of `environment` and `home`>/current-selection.json
    static std::filesystem::path storageURL(const EnvironmentMap& environment, const std::filesystem::path& home);
    // The given file, else the one of the process environment and home. Never throws.
    static AgentLaunchSettings resolve(const std::optional<std::filesystem::path>& from = std::nullopt);
    // Pretty, sorted keys, written atomically with mode 0600; throws files::FileError.
    void save(const std::optional<std::filesystem::path>& to = std::nullopt) const;
};

std::string_view rawValue(AgentLaunchSettings::PromptCachingMode mode);
std::optional<AgentLaunchSettings::PromptCachingMode> agentPromptCachingModeFromRawValue(std::string_view text);

// The file's JSON object: absent optional members left out, "catalogAddedAt" in seconds since 2001.
boost::json::object toJson(const AgentLaunchSettings& settings);
// The file's decoder alone (no schema or port check): throws on a missing or null "schema" or
// "port", a wrong type, a port outside 0-65535, an unknown caching text or bad metadata.
AgentLaunchSettings agentLaunchSettingsFromJson(const boost::json::value& value);

// Whether a command that starts a proxy compacts context when told "auto": the launch settings' choice.
bool launchSettingsContextCompactionEnabled();

}  // namespace corvane
