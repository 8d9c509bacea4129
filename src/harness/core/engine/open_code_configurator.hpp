#pragma once
// Everything the managed engine is launched with: the inline configuration that points it at
// the local proxy, the environment around it and a prepared configuration directory.
#include "harness/core/any_json.hpp"
#include "harness/core/context_profile.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/uuid.hpp"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

class ResourceBundle;

struct OpenCodeLaunchConfiguration {
    Environment environment;  // the engine's whole environment
    Uuid sessionID;
    std::optional<std::filesystem::path> projection;  // the launch's own configuration folder
};

class OpenCodeConfigurator {
public:
    using CredentialProvider = std::function<std::string()>;

    // The configuration schema the engine's vendor publishes.
    static constexpr std::string_view schemaURL = "https://opencode.ai/config.json";
    static constexpr std::string_view shellWrapperName = "wlft-agent-shell";
    // Gives the user's shell commands their own XDG folders back.
    static constexpr std::string_view shellWrapper =
        "#!/bin/zsh\n"
        "restore_xdg() {\n"
        "  local name=\"$1\" value=\"$2\"\n"
        "  if [[ -n \"$value\" ]]; then export \"$name=$value\"; else unset \"$name\"; fi\n"
        "}\n"
        "restore_xdg XDG_CONFIG_HOME \"$WLFT_ORIGINAL_XDG_CONFIG_HOME\"\n"
        "restore_xdg XDG_DATA_HOME \"$WLFT_ORIGINAL_XDG_DATA_HOME\"\n"
        "restore_xdg XDG_CACHE_HOME \"$WLFT_ORIGINAL_XDG_CACHE_HOME\"\n"
        "exec /bin/zsh \"$@\"";

    // Without a provider the proxy's local credential is looked up afresh for every document,
    // falling back to the engine placeholder.
    explicit OpenCodeConfigurator(WayloftPaths paths, CredentialProvider credentialProvider = nullptr);

    const WayloftPaths& paths() const { return paths_; }

    // Compact JSON, keys sorted at every level. "baseURL" names the port the route runs on.
    std::string inlineConfig(const Uuid& sessionID, const std::filesystem::path& corvanePath,
                             const std::optional<AnyJSON>& routeStatus, WayloftContextProfile profile,
                             bool allowUnknownImages) const;

    // The engine's environment built from `base`: redirected XDG folders with the originals
    // remembered, the session, the Tutor header (removed when Tutor gives none) and the lean
    // document. Throws the Tutor settings' errors.
    OpenCodeLaunchConfiguration makeEnvironment(const Environment& base, const Uuid& sessionID,
                                                const std::filesystem::path& corvanePath,
                                                const std::optional<AnyJSON>& routeStatus) const;

    // The behaviour pack, the shell wrapper (0700) and the engine's dependencies in `root`, by
    // default the standing engine folder. `bundle` stands in for the process's own resource
    // bundle. Throws file errors.
    void prepareConfigDirectory(const std::optional<std::filesystem::path>& root = std::nullopt,
                                const ResourceBundle* bundle = nullptr) const;

    // Before a session starts the engine installs its plug-in package into every configuration
    // folder it reads, from the package registry, unless the folder's "node_modules" is there
    // and its "package-lock.json" lists that package. wlft's plug-ins import only the engine's
    // own modules, so the folder gets those two entries without the package: a launch never
    // waits on the network. A folder with a lock or a package.json of its own (the engine's, or
    // someone's who asked for packages there) is left to the engine. Throws file errors.
    static void provideEngineDependencies(const std::filesystem::path& directory);

    // The harness side of a fresh machine: the identity manifest and the skill library folder.
    // Throws the file system's errors.
    void prepare() const;

private:
    static std::optional<std::int64_t> positiveTokenLimit(const AnyJSON* value);
    static std::vector<std::string> engineModalities(const AnyJSON* value);

    WayloftPaths paths_;
    CredentialProvider credentialProvider_;
};

}  // namespace wayloft
