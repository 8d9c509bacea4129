/*
 * Keeps an append-only journal of launch events next to the launch settings file. An event takes a
 * snapshot of the settings, and encodedLine turns it into one compact JSON line. record masks the
 * free-text fields, appends the line under a file lock and flushes it to disk.
 * agentLaunchTelemetryEventFromJson reads one decoded line back into an event.
 */
#include "core/agent_runtime/agent_launch_telemetry.hpp"

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"
#include "core/platform/files.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

// The text carries the strerror message and the exception keeps the errno value, so callers can
// still branch on the code.
[[noreturn]] void fail(const std::string& what, int error) {
    throw files::FileError(what + ": " + std::strerror(error), error);
}

}  // namespace

// From the settings, only the port, model identifier and upstream label are copied. Provider, URL
// and credential name stay out of the journal.
AgentLaunchTelemetryEvent::AgentLaunchTelemetryEvent(std::string name, dates::TimePoint timestamp,
                                                     const AgentLaunchSettings& settings,
                                                     std::optional<std::string> detail)
    : name(std::move(name)),
      timestamp(timestamp),
      port(settings.port),
      modelID(settings.modelID),
      upstreamLabel(settings.upstreamLabel),
      detail(std::move(detail)) {}

boost::json::object toJson(const AgentLaunchTelemetryEvent& event) {
    boost::json::object object;
    object["name"] = event.name;
    // The timestamp is stored as a real number of seconds since the reference date, and the
    // decoder requires it to be finite.
    object["timestamp"] = dates::secondsSinceReferenceDate(event.timestamp);
    object["port"] = event.port;
    if (event.modelID) object["modelID"] = *event.modelID;
    if (event.upstreamLabel) object["upstreamLabel"] = *event.upstreamLabel;
    if (event.detail) object["detail"] = *event.detail;
    return object;
}

std::string encodedLine(const AgentLaunchTelemetryEvent& event) {
    return json::write(toJson(event), {.pretty = false, .sortedKeys = false, .escapeSlashes = true});
}

AgentLaunchTelemetryEvent agentLaunchTelemetryEventFromJson(const boost::json::value& value) {
    if (!value.is_object()) throw json::DecodeError("A launch event is not a JSON object.");
    const auto& object = value.get_object();
    AgentLaunchTelemetryEvent event;
    event.name = json::requiredString(object, "name");
    const double seconds = json::requiredReal(object, "timestamp");
    // NaN and infinities are rejected before conversion, so no invalid time point is built.
    if (!std::isfinite(seconds)) throw json::DecodeError("Member \"timestamp\" is not a date.");
    event.timestamp = dates::fromSecondsSinceReferenceDate(seconds);
    event.port = json::requiredPort(object, "port");
    event.modelID = json::optionalString(object, "modelID");
    event.upstreamLabel = json::optionalString(object, "upstreamLabel");
    event.detail = json::optionalString(object, "detail");
    return event;
}

namespace AgentLaunchTelemetry {

// The journal lives in the same directory as the launch settings file.
std::filesystem::path defaultURL(const EnvironmentMap& environment, const std::filesystem::path& home) {
    return AgentLaunchSettings::storageURL(environment, home).parent_path() / fileName;
}

void record(const AgentLaunchTelemetryEvent& event, const std::optional<std::filesystem::path>& to) {
    const auto target = to ? *to : defaultURL(processEnvironment(), paths::homeDirectory());
    if (target.has_parent_path()) files::createPrivateDirectories(target.parent_path());
    // Details repeat failure texts and labels name upstreams: neither keeps a secret.
    AgentLaunchTelemetryEvent shown = event;
    // Masking applies to a copy, so the caller's event is unchanged. The name and model identifier
    // are written without masking.
    if (shown.detail) shown.detail = SensitiveTextSanitizer::mask(*shown.detail);
    if (shown.upstreamLabel) shown.upstreamLabel = SensitiveTextSanitizer::mask(*shown.upstreamLabel);
    // A trailing line feed ends every record, so the file holds one JSON object per line.
    const std::string line = encodedLine(shown) + "\n";

    // Launchers writing at the same moment take turns on the file, so that a write that fails
    // part-way can be taken back whole before the next one lands.
    files::FileLock lock(target);
    const auto fd = files::openForAppend(target, "the launch journal");
    auto position = files::appendPosition(fd.get(), target);
    files::appendLines(fd.get(), position, line, target);
    // The line must reach the disk before record returns. A flush failure throws files::FileError
    // with its errno.
    if (::fsync(fd.get()) != 0) fail("Could not flush the launch journal " + target.string(), errno);
}

}  // namespace AgentLaunchTelemetry
}  // namespace corvane
