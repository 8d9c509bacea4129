#pragma once
// The launch journal "agent-launches.ndjson": one JSON line per step of an agent launch, beside
// the launch settings. Only people read it; the launcher ignores a failure to write it.
#include "core/agent_runtime/agent_launch_settings.hpp"
#include "core/format/dates.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct AgentLaunchTelemetryEvent {
    std::string name;
    dates::TimePoint timestamp;
    std::uint16_t port = 0;
    std::optional<std::string> modelID;
    std::optional<std::string> upstreamLabel;
    std::optional<std::string> detail;

    AgentLaunchTelemetryEvent() = default;
    // Port, model id and upstream label come from the settings.
    AgentLaunchTelemetryEvent(std::string name, dates::TimePoint timestamp, const AgentLaunchSettings& settings,
                              std::optional<std::string> detail = std::nullopt);

    bool operator==(const AgentLaunchTelemetryEvent&) const = default;
};

// Members in the order name, timestamp (seconds since 2001, with fraction), port, then the
// present optional ones.
boost::json::object toJson(const AgentLaunchTelemetryEvent& event);
// One compact line without its line feed: keys in the order above, "/" written "\/".
std::string encodedLine(const AgentLaunchTelemetryEvent& event);
// Requires "name", "timestamp" and "port"; throws json::DecodeError.
AgentLaunchTelemetryEvent agentLaunchTelemetryEventFromJson(const boost::json::value& value);

namespace AgentLaunchTelemetry {

inline constexpr const char* fileName = "agent-launches.ndjson";

// Beside the launch settings file of the same environment and home.
std::filesystem::path defaultURL(const EnvironmentMap& environment, const std::filesystem::path& home);
// Appends one line to `to` (else the default journal of this process), flushed to storage; the
// folder is created 0700 and the file left 0600. Throws files::FileError.
void record(const AgentLaunchTelemetryEvent& event, const std::optional<std::filesystem::path>& to = std::nullopt);

}  // namespace AgentLaunchTelemetry
}  // namespace corvane
