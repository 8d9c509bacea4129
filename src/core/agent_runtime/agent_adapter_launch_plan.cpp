/*
 * Builds the plan that launches the managed engine. make checks that the engine executable exists,
 * writes the profile's plug-in and shell wrapper, serialises configuration() into
 * OPENCODE_CONFIG_CONTENT, and assembles an environment whose engine directories all point into
 * the profile. contextLimit, outputLimit and modalities turn optional model metadata into bounded
 * configuration values. Errors while writing files surface as configUnavailable, and a missing
 * engine surfaces as engineMissing.
 */
#include "core/agent_runtime/agent_adapter_launch_plan.hpp"

#include "core/format/json.hpp"
#include "core/platform/files.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <array>

namespace corvane {

namespace {

#include "agent_profile_texts.inc"

// The engine's published configuration schema; the engine only uses it for editor help.
constexpr const char* configurationSchemaURL = "https://opencode.ai/config.json";
// The same model identifier fills both "model" and "small_model", so every request goes to the one
// provider entry.
constexpr const char* activeModel = "corvane/corvane-active";
constexpr std::array<std::string_view, 5> knownModalities{"text", "image", "audio", "video", "pdf"};
// Inherited only when set and not empty.
constexpr std::array<const char*, 4> copiedVariables{"TMPDIR", "LANG", "LC_ALL", "DEVELOPER_DIR"};
constexpr std::array<const char*, 4> xdgVariables{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                                  "XDG_STATE_HOME"};

// Missing metadata, or metadata without a context length, gives 200000. Values below 1 are raised
// to 1, so a reported 0 becomes 1.
std::int64_t contextLimit(const AgentLaunchSettings& settings) {
    const auto& metadata = settings.modelMetadata;
    if (!metadata || !metadata->contextLength) return AgentAdapterLaunchPlan::defaultContextLimit;
    return std::max<std::int64_t>(*metadata->contextLength, 1);
}

// With no metadata the cap itself is used. Any value is then clamped to the range 1 to 8000, so
// 32000 gives 8000 and 0 gives 1.
std::int64_t outputLimit(const AgentLaunchSettings& settings) {
    const auto& metadata = settings.modelMetadata;
    const std::int64_t asked = metadata && metadata->maximumOutputTokens ? *metadata->maximumOutputTokens
                                                                         : AgentAdapterLaunchPlan::maximumOutputLimit;
    return std::clamp<std::int64_t>(asked, 1, AgentAdapterLaunchPlan::maximumOutputLimit);
}

// Known modalities in their order, repetitions kept; ["text"] when nothing is left.
boost::json::array modalities(const std::optional<std::vector<std::string>>& list) {
    // Entries outside knownModalities are dropped silently, and case must match exactly, so "Text"
    // is dropped.
    boost::json::array result;
    if (list) {
        for (const auto& entry : *list)
            if (std::find(knownModalities.begin(), knownModalities.end(), entry) != knownModalities.end())
                result.emplace_back(entry);
    }
    if (result.empty()) result.emplace_back("text");
    return result;
}

// Both arms of the ternary in configuration are lvalues of the same type, so the result binds by
// reference and the metadata list is not copied.
const std::optional<std::vector<std::string>>& noList() {
    static const std::optional<std::vector<std::string>> none;
    return none;
}

// An entry that is present but empty is still returned, and each caller decides whether empty
// counts.
std::optional<std::string> inherited(const EnvironmentMap& environment, const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// The plug-in is written with mode 0600. The wrapper gets 0700 because the configuration's "shell"
// runs it. Only files::FileError becomes configUnavailable carrying the profile path; any other
// exception passes through unchanged.
void writeProfile(const ManagedAgentRuntimeLayout& layout) {
    const auto& profile = layout.configDirectory;
    try {
        files::createPrivateDirectories(profile);
        files::writeAtomically(profile / AgentAdapterLaunchPlan::pluginFileName,
                               AgentAdapterLaunchPlan::attributionPlugin, 0600);
        files::writeAtomically(profile / AgentAdapterLaunchPlan::shellWrapperFileName,
                               AgentAdapterLaunchPlan::shellWrapper, 0700);
    } catch (const files::FileError&) {
        throw AgentAdapterLaunchError::configUnavailable(profile.string());
    }
}

}  // namespace

// The view's length comes from sizeof, so it covers the whole array and does not stop at a zero
// byte.
const std::string_view AgentAdapterLaunchPlan::attributionPlugin{attributionPluginBytes,
                                                                 sizeof attributionPluginBytes};
const std::string_view AgentAdapterLaunchPlan::shellWrapper{shellWrapperBytes, sizeof shellWrapperBytes};

AgentAdapterLaunchError AgentAdapterLaunchError::engineMissing(const std::string& path) {
    return {Kind::engineMissing, path, "Managed OpenCode is missing at " + path + ". Install Corvane Agent support."};
}

AgentAdapterLaunchError AgentAdapterLaunchError::configUnavailable(const std::string& path) {
    return {Kind::configUnavailable, path, "Could not prepare the Xcode agent configuration at " + path + "."};
}

std::string fileURLText(const std::filesystem::path& path) {
    return "file://" + boost::urls::encode(path.string(), boost::urls::pchars + "/");
}

boost::json::object AgentAdapterLaunchPlan::configuration(const AgentLaunchSettings& settings,
                                                          const std::string& localProxyCredential,
                                                          const ManagedAgentRuntimeLayout& layout) {
    const auto& metadata = settings.modelMetadata;
    boost::json::object model{
        {"name", "Corvane Active Route"},
        {"limit", {{"context", contextLimit(settings)}, {"output", outputLimit(settings)}}},
        {"modalities",
         {{"input", modalities(metadata ? metadata->inputModalities : noList())},
          {"output", modalities(metadata ? metadata->outputModalities : noList())}}},
    };
    boost::json::object provider{
        {"npm", "@ai-sdk/openai-compatible"},
        {"name", "Corvane"},
        {"options",
         {{"baseURL", "http://127.0.0.1:" + std::to_string(settings.port) + "/v1"}, {"apiKey", localProxyCredential}}},
        {"models", {{"corvane-active", std::move(model)}}},
    };
    return {
        {"$schema", configurationSchemaURL},
        {"model", activeModel},
        {"small_model", activeModel},
        {"autoupdate", false},
        {"share", "disabled"},
        {"enabled_providers", boost::json::array{"corvane"}},
        {"plugin", boost::json::array{fileURLText(layout.configDirectory / pluginFileName)}},
        {"shell", (layout.configDirectory / shellWrapperFileName).string()},
        {"agent", {{"title", {{"disable", true}}}}},
        {"provider", {{"corvane", std::move(provider)}}},
        {"permission",
         {{"read", "allow"}, {"edit", "ask"}, {"bash", "ask"}, {"external_directory", "ask"}, {"task", "deny"}}},
    };
}

AgentAdapterLaunchPlan AgentAdapterLaunchPlan::make(const AgentLaunchSettings& settings,
                                                    const std::string& localProxyCredential,
                                                    const ManagedAgentRuntimeLayout& layout,
                                                    const EnvironmentMap& inheritedEnvironment,
                                                    const std::filesystem::path& home,
                                                    const RuntimeFileManager& fileManager) {
    // The engine is checked before the profile is written, so a missing engine leaves the disk
    // untouched. The profile is written before the configuration is built because the
    // configuration refers to those files.
    const auto engine = layout.engineExecutable();
    if (!fileManager.isExecutableFile(engine)) throw AgentAdapterLaunchError::engineMissing(engine.string());
    writeProfile(layout);

    const auto configText = json::write(configuration(settings, localProxyCredential, layout),
                                        json::WriteOptions{false, true, true});
    const auto& profile = layout.configDirectory;
    // This map is the engine's entire environment. PATH puts the runtime root ahead of the fixed
    // system directories, and all four XDG directories point into the profile.
    EnvironmentMap environment{
        {"PATH", layout.root.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (profile / "config").string()},
        {"XDG_DATA_HOME", (profile / "data").string()},
        {"XDG_CACHE_HOME", (profile / "cache").string()},
        {"XDG_STATE_HOME", (profile / "state").string()},
        {"OPENCODE_CONFIG_DIR", (profile / "config" / "opencode").string()},
        {"OPENCODE_CONFIG_CONTENT", configText},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
        {"CORVANE_AGENT_PROFILE", profile.string()},
    };
    // The shell wrapper gives the user's own directories back to the commands it runs.
    for (const char* name : xdgVariables)
        environment[std::string("CV_AGENT_ORIGINAL_") + name] = inherited(inheritedEnvironment, name).value_or("");
    for (const char* name : copiedVariables)
        if (auto value = inherited(inheritedEnvironment, name); value && !value->empty()) environment[name] = *value;

    // The argument vector starts with the engine's own path, followed by the "acp" subcommand
    // bound to the loopback host.
    return {engine, {engine.string(), "acp", "--hostname", "127.0.0.1"}, std::move(environment)};
}

}  // namespace corvane
