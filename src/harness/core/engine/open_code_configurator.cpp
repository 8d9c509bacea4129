/*
 * Builds what the managed engine is launched with. inlineConfig turns the proxy's route status
 * (token limits, modalities, image support and port) into one JSON document whose only enabled
 * provider is "corvane" on the loopback address, with the API key taken from the credential
 * provider. makeEnvironment copies a base environment, points the XDG variables and the engine's
 * configuration folder at the harness paths, records the original XDG values for the shell wrapper
 * and embeds the lean document. prepareConfigDirectory fills a folder with the behaviour pack, the
 * wrapper and a dependency lock, and prepare sets up the identity manifest and the skills folder.
 */
#include "harness/core/engine/open_code_configurator.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/pack/behavior_pack.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/skills/identity_manager.hpp"
#include "harness/core/tutor/tutor_manager.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace wayloft {
namespace {

namespace fs = std::filesystem;

// The only modality names engineModalities keeps; any other name in the route's lists is dropped.
constexpr std::array<std::string_view, 5> kEngineModalities{"text", "audio", "image", "video", "pdf"};
// The variables makeEnvironment redirects; each one's original value is passed on as
// WLFT_ORIGINAL_<name> and in WLFT_ORIGINAL_XDG_JSON.
constexpr std::array<std::string_view, 3> kXDGNames{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
// What the engine adds to each of its configuration folders.
constexpr std::string_view kEnginePluginPackage = "@opencode-ai/plugin";
// 2^53 - 1: the largest whole number a double holds exactly.
constexpr double kLargestExactInteger = 9007199254740991.0;

// "corvane/" plus the active model's name, used for both "model" and "small_model" so the engine
// has no other model to pick.
std::string activeModelReference() { return "corvane/" + std::string(Wayloft::activeModel); }

// Null when there is no route status at all; otherwise whatever AnyJSON::value gives for the key
// path.
const AnyJSON* lookup(const std::optional<AnyJSON>& status, std::initializer_list<std::string_view> keys) {
    return status ? status->value(keys) : nullptr;
}

boost::json::array textArray(const std::vector<std::string>& texts) {
    boost::json::array array;
    for (const auto& text : texts) array.emplace_back(text);
    return array;
}

// The wildcard entry sets the corvane tools to false, and the four named ones are set to true.
boost::json::object leanTools() {
    return {{"corvane_*", false},
            {"corvane_proxy_route_set", true},
            {"corvane_proxy_status", true},
            {"corvane_list_upstream_models", true},
            {"corvane_get_session_stats", true}};
}

}  // namespace

OpenCodeConfigurator::OpenCodeConfigurator(WayloftPaths paths, CredentialProvider credentialProvider)
    : paths_(std::move(paths)), credentialProvider_(std::move(credentialProvider)) {
    // The default lambda resolves the credential again on every inlineConfig call, so a credential
    // that changes is picked up by the next document.
    if (!credentialProvider_) {
        credentialProvider_ = [] {
            return CorvaneLocalCredential::resolve(processEnvironment())
                .value(CorvaneLocalCredential::enginePlaceholder);
        };
    }
}

// Only finite whole numbers in (0, 2^53 - 1] pass: 128000 gives 128000, while 0, -5, 1.5, NaN and
// 1e300 give nothing, so the caller uses its default. The upper bound also keeps the cast to int64
// in range.
std::optional<std::int64_t> OpenCodeConfigurator::positiveTokenLimit(const AnyJSON* value) {
    const double* number = value ? value->numberValue() : nullptr;
    if (!number || !std::isfinite(*number) || *number <= 0 || *number > kLargestExactInteger) return std::nullopt;
    if (std::trunc(*number) != *number) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// Keeps known names in first-seen order without duplicates or non-strings: ["image", "text", 3,
// "image", "tts"] gives ["image", "text"]. A missing list, or one with nothing known, gives
// ["text"], so the engine never sees an empty list.
std::vector<std::string> OpenCodeConfigurator::engineModalities(const AnyJSON* value) {
    std::vector<std::string> kept;
    if (const AnyJSON::Array* elements = value ? value->arrayValue() : nullptr) {
        for (const auto& element : *elements) {
            auto text = element.stringValue();
            if (!text) continue;
            if (std::find(kEngineModalities.begin(), kEngineModalities.end(), *text) == kEngineModalities.end()) continue;
            if (std::find(kept.begin(), kept.end(), *text) == kept.end()) kept.push_back(*text);
        }
    }
    if (kept.empty()) kept.push_back("text");
    return kept;
}

std::string OpenCodeConfigurator::inlineConfig(const Uuid& sessionID, const fs::path& corvanePath,
                                               const std::optional<AnyJSON>& routeStatus, WayloftContextProfile profile,
                                               bool allowUnknownImages) const {
    const std::int64_t context =
        positiveTokenLimit(lookup(routeStatus, {"limits", "context"})).value_or(Wayloft::defaultContextWindow);
    std::int64_t output =
        positiveTokenLimit(lookup(routeStatus, {"limits", "output"})).value_or(Wayloft::defaultMaxOutputTokens);
    // The route may lower the output limit but never raise it above the default; a larger route
    // value is cut back to Wayloft::defaultMaxOutputTokens.
    output = std::min(output, Wayloft::defaultMaxOutputTokens);

    std::vector<std::string> input = engineModalities(lookup(routeStatus, {"modalities", "input"}));
    std::optional<std::string> imageSupport;
    if (const AnyJSON* support = lookup(routeStatus, {"modalities", "image_support"})) imageSupport = support->stringValue();
    // "supported" always adds image. With allowUnknownImages, image is also added when the status
    // is absent or has any value other than "unsupported". An absent optional compares unequal to
    // "unsupported".
    const bool addImage = imageSupport == "supported" || (allowUnknownImages && imageSupport != "unsupported");
    if (addImage && std::find(input.begin(), input.end(), "image") == input.end()) input.push_back("image");
    const std::vector<std::string> outputModalities = engineModalities(lookup(routeStatus, {"modalities", "output"}));

    const std::string apiKey = credentialProvider_();
    // Loopback only, on the port that routePort takes from the route status.
    const std::string baseURL = "http://127.0.0.1:" + std::to_string(routePort(routeStatus)) + "/v1";

    boost::json::object model{
        {"name", "Corvane Active Route"},
        {"limit", {{"context", context}, {"output", output}}},
        {"modalities", {{"input", textArray(input)}, {"output", textArray(outputModalities)}}},
    };
    boost::json::object provider{
        {"npm", "@ai-sdk/openai-compatible"},
        {"name", "Corvane"},
        {"options",
         {{"baseURL", baseURL},
          {"apiKey", apiKey},
          {"headers", {{"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", sessionID.upper()}}}}},
        {"models", boost::json::object{{std::string(Wayloft::activeModel), std::move(model)}}},
    };
    // The shell always names the wrapper in the standing configuration folder, even when
    // prepareConfigDirectory wrote the wrapper elsewhere. The MCP entry starts corvane with "serve
    // --mcp".
    boost::json::object document{
        {"$schema", schemaURL},
        {"model", activeModelReference()},
        {"small_model", activeModelReference()},
        {"autoupdate", false},
        {"share", "disabled"},
        {"enabled_providers", boost::json::array{"corvane"}},
        {"shell", (paths_.openCodeConfig() / shellWrapperName).string()},
        {"provider", boost::json::object{{"corvane", std::move(provider)}}},
        {"permission", {{"read", "allow"}, {"edit", "ask"}, {"bash", "ask"}, {"external_directory", "ask"}}},
        {"mcp",
         boost::json::object{
             {"corvane",
              {{"type", "local"},
               {"command", boost::json::array{corvanePath.string(), "serve", "--mcp"}},
               {"enabled", true}}}}},
        {"agent", {{"title", {{"disable", true}}}}},
    };
    // Only the lean profile adds a tools map; other profiles leave the engine's tool defaults
    // alone.
    if (profile == WayloftContextProfile::lean) document["tools"] = leanTools();
    // Sorted keys make the same inputs give the same text.
    return writeJSON(document, {.sortedKeys = true});
}

OpenCodeLaunchConfiguration OpenCodeConfigurator::makeEnvironment(const Environment& base, const Uuid& sessionID,
                                                                  const fs::path& corvanePath,
                                                                  const std::optional<AnyJSON>& routeStatus) const {
    Environment environment = base;
    boost::json::object originals;
    // Taken from base before the redirects below overwrite those names; variables that were unset
    // have no entry.
    for (auto name : kXDGNames)
        if (auto found = base.find(std::string(name)); found != base.end()) originals[name] = found->second;

    environment["XDG_CONFIG_HOME"] = paths_.config().string();
    environment["XDG_DATA_HOME"] = paths_.data().string();
    environment["XDG_CACHE_HOME"] = paths_.cache().string();
    environment["OPENCODE_CONFIG_DIR"] = paths_.openCodeConfig().string();
    environment["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
    // The engine's model catalog refresh: the route's model is described in the document.
    environment["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
    environment["WLFT_SESSION_ID"] = sessionID.upper();

    // An inherited header must never reach the engine once Tutor is off.
    if (auto header = WayloftTutorManager(paths_).requestHeaderValue())
        environment["WLFT_TUTOR_HEADER"] = *header;
    else
        environment.erase("WLFT_TUTOR_HEADER");

    // An unset original becomes an empty value, and the wrapper unsets any variable whose recorded
    // value is empty, so a variable that was originally set to an empty string comes back unset.
    for (auto name : kXDGNames) {
        auto found = originals.find(name);
        environment["WLFT_ORIGINAL_" + std::string(name)] =
            found == originals.end() ? std::string() : std::string(found->value().as_string());
    }
    // Unlike the three variables above, this keeps an unset variable apart from an empty one.
    environment["WLFT_ORIGINAL_XDG_JSON"] = writeJSON(originals);
    // The launch always uses the lean profile and does not assume image support when the route
    // does not say.
    environment["OPENCODE_CONFIG_CONTENT"] =
        inlineConfig(sessionID, corvanePath, routeStatus, WayloftContextProfile::lean, false);
    if (routeStatus) environment["WLFT_LAUNCH_ROUTE_JSON"] = routeStatus->encoded();
    // Projection is left empty here.
    return {std::move(environment), sessionID};
}

void OpenCodeConfigurator::prepareConfigDirectory(const std::optional<fs::path>& root,
                                                  const ResourceBundle* bundle) const {
    const fs::path directory = root ? *root : paths_.openCodeConfig();
    WayloftBehaviorPack::install(directory, bundle);
    // Written after the behaviour pack, with mode 0700 because the engine runs it as its shell.
    writeFileAtomically(directory / shellWrapperName, shellWrapper, 0700);
    provideEngineDependencies(directory);
}

void OpenCodeConfigurator::provideEngineDependencies(const fs::path& directory) {
    const fs::path lock = directory / "package-lock.json";
    // symlink_status makes a dangling link count as present, so a lock or package.json of any kind
    // leaves the folder to the engine.
    if (fs::exists(fs::symlink_status(lock)) || fs::exists(fs::symlink_status(directory / "package.json"))) return;
    createPrivateDirectories(directory / "node_modules");
    // The plug-in package is pinned to the engine's version, under the root package entry "" of an
    // npm lockfile-version-3 document; node_modules is created empty.
    const boost::json::object dependencies{{kEnginePluginPackage, Wayloft::openCodeVersion}};
    const boost::json::object root{{"dependencies", dependencies}};
    const boost::json::object document{
        {"lockfileVersion", 3}, {"requires", true}, {"packages", boost::json::object{{"", root}}}};
    writeFileAtomically(lock, writeJSON(document, {.pretty = true}) + "\n", 0600);
}

void OpenCodeConfigurator::prepare() const {
    // The identity manifest comes first, then the skills folder.
    WayloftIdentityManager(paths_).ensure();
    createPrivateDirectories(paths_.skills());
}

}  // namespace wayloft
