// The start-up check of a legacy update bridge build: it answers its own version, runs the
// management and help words itself, and otherwise migrates and becomes the release it found.
#include "harness/cli/main.hpp"

#include "harness/core/launch/engine_launcher.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/update/legacy_update_bridge.hpp"
#include "harness/core/update/update_manager.hpp"
#include "harness/core/wayloft.hpp"

#include <algorithm>
#include <array>
#include <iostream>

namespace wayloft {
namespace {

// Words a bridge build runs as any harness does.
constexpr std::array<std::string_view, 7> kOwnWords{"distribution", "update", "session", "capabilities",
                                                    "help",         "--help", "-h"};

}  // namespace

bool Main::runLegacyUpdateBridgeIfNeeded(const Arguments& arguments) {
    // An ordinary build stops after this one look-up.
    if (!WayloftLegacyUpdateBridge::manifest(currentExecutablePath())) return false;

    if (arguments.size() == 1 && (arguments[0] == "--version" || arguments[0] == "version")) {
        std::cout << "wlft " << Wayloft::legacyUpdateBridgeVersion << '\n';
        return true;
    }
    if (!arguments.empty() && std::find(kOwnWords.begin(), kOwnWords.end(), arguments[0]) != kOwnWords.end())
        return false;

    const WayloftPaths paths;
    WayloftUpdateManager updater = WayloftUpdateManager::standard(paths, WayloftUpdateManager::stableFeedURL());
    const auto execution = WayloftLegacyUpdateBridge::execution(paths, updater);
    if (execution.fallbackReason)
        std::cerr << "Wayloft migration pending: " << *execution.fallbackReason
                  << ". Using the verified previous installation.\n"
                  << std::flush;
    std::cout.flush();
    EngineLauncher::exec(execution.executable, arguments, processEnvironment());
}

}  // namespace wayloft
