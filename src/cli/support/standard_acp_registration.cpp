/*
 * Builds the ACP registration manager from the home directory, using the manager's own default
 * folder, agent name, executable path and supported Xcode builds. Also reads the build of the
 * selected Xcode installation.
 */
#include "cli/support/standard_acp_registration.hpp"

#include "core/config/xcode_build_detector.hpp"
#include "core/platform/paths.hpp"

namespace corvane::cli {

ACPRegistrationManager standardRegistrationManager() {
    const auto home = paths::homeDirectory();
    return ACPRegistrationManager(ACPRegistrationManager::defaultACPDirectoryURL(home),
                                  std::string(ACPRegistrationManager::defaultAgentName),
                                  ACPRegistrationManager::defaultExecutablePath(home),
                                  ACPRegistrationManager::supportedXcodeBuilds());
}

std::optional<std::string> selectedXcodeBuild() {
    const auto installation = XcodeBuildDetector::detectSelectedInstallation();
    if (!installation) return std::nullopt;
    return installation->build;
}

}  // namespace corvane::cli
