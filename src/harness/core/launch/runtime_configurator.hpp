#pragma once
// The harness side of an engine launch: the identity manifest and skills folder, and a fresh
// configuration folder with the whole engine environment around it.
#include "harness/core/any_json.hpp"
#include "harness/core/engine/open_code_configurator.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/uuid.hpp"

#include <filesystem>
#include <optional>

namespace wayloft {

class ResourceBundle;

class WayloftRuntimeConfigurator {
public:
    // Without a provider the proxy's local credential is looked up as the engine
    // configuration does by default. `bundle` stands in for the process's own resource bundle.
    explicit WayloftRuntimeConfigurator(WayloftPaths paths,
                                        OpenCodeConfigurator::CredentialProvider credentialProvider = nullptr,
                                        const ResourceBundle* bundle = nullptr);

    // The identity manifest and "<root>/skills". Throws the file system's errors.
    void prepare() const;

    // The engine environment over `base` for the profile in WLFT_PROFILE, with a new
    // projection folder "projections/pack-9-<uuid>" that goes with its stale lease. Throws the unknown
    // profile error, the Tutor settings' errors and the file system's errors.
    OpenCodeLaunchConfiguration makeEnvironment(const Environment& base, const Uuid& sessionID,
                                                const std::filesystem::path& corvanePath,
                                                const std::optional<AnyJSON>& routeStatus) const;

private:
    WayloftPaths paths_;
    OpenCodeConfigurator::CredentialProvider credentialProvider_;
    const ResourceBundle* bundle_;
};

// The provider and model an image override names: "provider", else "applied_provider", and
// "applied_model", else "model", each null when absent; two nulls for a status that is no object.
AnyJSON imageOverride(const AnyJSON& routeStatus);

}  // namespace wayloft
