/*
 * Stores the launch settings as JSON. toJson and agentLaunchSettingsFromJson map the fields to and
 * from JSON. resolve turns any read, parse or decode failure, a newer schema or a zero port into
 * the defaults, and save writes the file atomically. rawValue and
 * agentPromptCachingModeFromRawValue translate the caching mode to and from its stored text.
 */
#include "core/agent_runtime/agent_launch_settings.hpp"

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"
#include "core/platform/files.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {

namespace {

using Mode = AgentLaunchSettings::PromptCachingMode;

// Uses the process environment and home directory, the same inputs as storageURL, so that save and
// resolve without a path agree on the file.
std::filesystem::path defaultLocation() {
    return AgentLaunchSettings::storageURL(processEnvironment(), paths::homeDirectory());
}

void putOptional(boost::json::object& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

std::string_view rawValue(Mode mode) {
    switch (mode) {
        case Mode::automatic: return "auto";
        case Mode::observeOnly: return "observe-only";
        case Mode::off: return "off";
    }
    // This is reached only by a value outside the three enumerators, and it is stored as "auto".
    return "auto";
}

// The comparison is exact and case-sensitive, so "Auto" and "observe_only" give nullopt.
std::optional<Mode> agentPromptCachingModeFromRawValue(std::string_view text) {
    for (Mode mode : {Mode::automatic, Mode::observeOnly, Mode::off})
        if (text == rawValue(mode)) return mode;
    return std::nullopt;
}

boost::json::object toJson(const AgentLaunchSettings& settings) {
    boost::json::object object;
    object["schema"] = settings.schema;
    object["port"] = settings.port;
    putOptional(object, "modelID", settings.modelID);
    putOptional(object, "upstreamLabel", settings.upstreamLabel);
    putOptional(object, "providerID", settings.providerID);
    putOptional(object, "upstreamURL", settings.upstreamURL);
    putOptional(object, "credentialKey", settings.credentialKey);
    object["promptCachingMode"] = rawValue(settings.promptCachingMode);
    object["contextCompactionEnabled"] = settings.contextCompactionEnabled;
    // Metadata dates are written in seconds since the reference date, the same form the decoder
    // reads back.
    if (settings.modelMetadata)
        object["modelMetadata"] = toJson(*settings.modelMetadata, ModelDateForm::secondsSinceReferenceDate);
    return object;
}

AgentLaunchSettings agentLaunchSettingsFromJson(const boost::json::value& value) {
    if (!value.is_object()) throw json::DecodeError("The launch settings are not a JSON object.");
    const auto& object = value.get_object();
    AgentLaunchSettings settings;
    settings.schema = json::requiredInt(object, "schema");
    settings.port = json::requiredPort(object, "port");
    settings.modelID = json::optionalString(object, "modelID");
    settings.upstreamLabel = json::optionalString(object, "upstreamLabel");
    settings.providerID = json::optionalString(object, "providerID");
    settings.upstreamURL = json::optionalString(object, "upstreamURL");
    settings.credentialKey = json::optionalString(object, "credentialKey");
    // An absent mode keeps the default, automatic. A mode that is present but unknown makes the
    // whole file fail to decode.
    if (auto text = json::optionalString(object, "promptCachingMode")) {
        const auto mode = agentPromptCachingModeFromRawValue(*text);
        if (!mode) throw json::DecodeError("Member \"promptCachingMode\" is not a known mode.");
        settings.promptCachingMode = *mode;
    }
    settings.contextCompactionEnabled = json::optionalBool(object, "contextCompactionEnabled").value_or(false);
    // A null "modelMetadata" is treated the same as an absent one.
    if (const auto* metadata = object.if_contains("modelMetadata"); metadata && !metadata->is_null())
        settings.modelMetadata = modelFromJson(*metadata, ModelDateForm::secondsSinceReferenceDate);
    return settings;
}

std::filesystem::path AgentLaunchSettings::storageURL(const EnvironmentMap& environment,
                                                      const std::filesystem::path& home) {
    return paths::configDirectory(environment, home) / fileName;
}

AgentLaunchSettings AgentLaunchSettings::resolve(const std::optional<std::filesystem::path>& from) {
    // At most maxFileBytes are read. When no contents come back, the defaults are used.
    const auto contents = files::readRegularFile(from ? *from : defaultLocation(), maxFileBytes);
    if (!contents) return {};
    const auto document = json::tryParse(*contents);
    if (!document) return {};
    try {
        auto settings = agentLaunchSettingsFromJson(*document);
        // Older schemas are accepted as they are. For example, schema 4 against current schema 3
        // gives the defaults, and so does port 0.
        if (settings.schema > currentSchema || settings.port == 0) return {};
        return settings;
    } catch (const std::exception&) {
        // A file we cannot use is the same as no file.
        return {};
    }
}

void AgentLaunchSettings::save(const std::optional<std::filesystem::path>& to) const {
    const auto target = to ? *to : defaultLocation();
    // A bare file name has no parent, so no directory is created for it.
    if (target.has_parent_path()) files::createPrivateDirectories(target.parent_path());
    files::writeAtomically(target, json::write(toJson(*this), {.pretty = true, .sortedKeys = true}), 0600);
}

// The file is read again on every call; the result is not cached.
bool launchSettingsContextCompactionEnabled() { return AgentLaunchSettings::resolve().contextCompactionEnabled; }

}  // namespace corvane
