/*
 * Builds the environment the engine is launched with. makeEnvironment starts from
 * OpenCodeConfigurator's environment, replaces the inline configuration with one for the profile
 * in WLFT_PROFILE, and fills a new private projection folder with the engine configuration and the
 * materialized skills. It then points the configuration at that folder and adds the harness's
 * WLFT_ variables. prepare runs separately and only creates the identity manifest and the skills
 * folder.
 */
#include "harness/core/launch/runtime_configurator.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/context_profile.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/skills/identity_manager.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "harness/core/wayloft.hpp"

namespace wayloft {
namespace fs = std::filesystem;

namespace {

// Returns the first key that is present, so `first` wins when both exist; null when neither is
// there.
const AnyJSON* firstMember(const AnyJSON& status, std::string_view first, std::string_view second) {
    if (const AnyJSON* value = status.value({first})) return value;
    return status.value({second});
}

}  // namespace

// E.g. {"applied_provider":"p","model":"m"} gives ["p","m"]; a missing key leaves its slot null.
AnyJSON imageOverride(const AnyJSON& routeStatus) {
    AnyJSON::Array pair{AnyJSON::null(), AnyJSON::null()};
    if (routeStatus.objectValue()) {
        if (const AnyJSON* provider = firstMember(routeStatus, "provider", "applied_provider")) pair[0] = *provider;
        if (const AnyJSON* model = firstMember(routeStatus, "applied_model", "model")) pair[1] = *model;
    }
    return AnyJSON::array(std::move(pair));
}

WayloftRuntimeConfigurator::WayloftRuntimeConfigurator(WayloftPaths paths,
                                                       OpenCodeConfigurator::CredentialProvider credentialProvider,
                                                       const ResourceBundle* bundle)
    : paths_(std::move(paths)), credentialProvider_(std::move(credentialProvider)), bundle_(bundle) {}

void WayloftRuntimeConfigurator::prepare() const {
    WayloftIdentityManager(paths_).ensure();
    createPrivateDirectories(paths_.skills());
}

OpenCodeLaunchConfiguration WayloftRuntimeConfigurator::makeEnvironment(const Environment& base, const Uuid& sessionID,
                                                                        const fs::path& corvanePath,
                                                                        const std::optional<AnyJSON>& routeStatus) const {
    const OpenCodeConfigurator configurator(paths_, credentialProvider_);
    Environment environment = configurator.makeEnvironment(base, sessionID, corvanePath, routeStatus).environment;

    std::optional<std::string_view> profileText;
    // An absent WLFT_PROFILE passes nullopt, and the value written back is the parsed profile's
    // raw name, not the caller's text.
    if (auto found = base.find("WLFT_PROFILE"); found != base.end()) profileText = found->second;
    const WayloftContextProfile profile = parseContextProfile(profileText);
    auto allowed = base.find("WLFT_ALLOW_UNKNOWN_IMAGES");
    // Only the exact text 1 turns this on; values such as true or yes do not.
    const bool allowUnknownImages = allowed != base.end() && allowed->second == "1";

    environment["OPENCODE_CONFIG_CONTENT"] =
        configurator.inlineConfig(sessionID, corvanePath, routeStatus, profile, allowUnknownImages);
    environment["WLFT_PROFILE"] = std::string(rawValue(profile));
    if (routeStatus && allowUnknownImages) {
        // Through text and back, as any other reader of the status would see it.
        const AnyJSON status = AnyJSON::decode(routeStatus->encoded());
        environment["WLFT_IMAGE_OVERRIDE"] = imageOverride(status).encoded();
    }

    // A random UUID makes every launch's folder new, e.g. projections/pack-<version>-<lowercase
    // uuid> under the root.
    const fs::path projection =
        paths_.root() / "projections" /
        ("pack-" + std::string(Wayloft::behaviorPackVersion) + "-" + Uuid::random().lower());
    // Private from the start, so nobody else ever reads into it while it is filled.
    createPrivateDirectories(projection);
    OpenCodeConfigurator(paths_).prepareConfigDirectory(projection, bundle_);
    // The engine reads its standing folder too, and makes it when it is missing.
    OpenCodeConfigurator::provideEngineDependencies(paths_.openCodeConfig());
    WayloftSkillManager::BundledSkills skills;
    if (bundle_)
        skills = [this]() -> std::optional<fs::path> {
            auto resources = bundle_->resourceDirectory();
            if (!resources) return std::nullopt;
            return *resources / "Resources" / "BehaviorPack" / "skills";
        };
    const WayloftSkillManager skillManager(paths_, skills);
    skillManager.materializeForOpenCode(projection / "skills", profile);
    skillManager.withdrawStandingDuplicates();
    // Runs after every write into the projection above, so it also covers the configuration and
    // skill files they made.
    files::makeTreePrivate(projection);
    environment["OPENCODE_CONFIG_DIR"] = projection.string();
    environment["OPENCODE_TUI_CONFIG"] = (projection / "tui.json").string();

    // The shell path points inside the projection, which was only created after the inline
    // configuration was built, so that text is decoded, given this member and re-encoded with
    // sorted keys; text that is not an object stays as written.
    AnyJSON document = AnyJSON::decode(environment["OPENCODE_CONFIG_CONTENT"]);
    if (const auto* members = document.objectValue()) {
        AnyJSON::Object changed = *members;
        changed["shell"] = AnyJSON::string((projection / OpenCodeConfigurator::shellWrapperName).string());
        environment["OPENCODE_CONFIG_CONTENT"] = AnyJSON::object(std::move(changed)).encoded({.sortedKeys = true});
    }

    // Set last, so these replace any value of the same name from the base or the configurator.
    environment["WLFT_CORVANE_PATH"] = corvanePath.string();
    environment["WLFT_CONTINUITY_DIR"] = (paths_.root() / "continuity" / sessionID.lower()).string();
    environment["WLFT_PRODUCT"] = "Wayloft";
    environment["WLFT_ROOT"] = paths_.root().string();
    environment["WLFT_SKILLS_DIR"] = (paths_.root() / "skills").string();
    environment["WLFT_ENGINE"] = "opencode";
    environment["OPENCODE_CLIENT"] = "wayloft";
    environment["OPENCODE_DISABLE_EXTERNAL_SKILLS"] = "1";
    return {std::move(environment), sessionID, projection};
}

}  // namespace wayloft
