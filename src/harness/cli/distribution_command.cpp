// `wlft distribution install|status|repair|rollback|remove|make-manifest`.
#include "harness/cli/main.hpp"

#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/proxy_client/local_credential.hpp"

#include <boost/json/object.hpp>

#include <iostream>

namespace wayloft {
namespace {

// Shown when no subcommand is given and for any unknown one; make-manifest has its own usage text
// below.
constexpr std::string_view kUsage =
    "Usage: wlft distribution install|status|repair|rollback|remove [--payload <dir>] [--adopt] [--json]";
constexpr std::string_view kManifestUsage =
    "Usage: wlft distribution make-manifest --payload <dir> --source-release <tag> [--json]";

// Human form of a status: one line with ownership, version (empty when none is known) and
// integrity, then the issue and the PATH hint, each only when present.
void printStatusLines(const WayloftDistributionStatus& status) {
    std::cout << "Wayloft: " << toString(status.ownership) << ' ' << status.currentVersion.value_or("")
              << " \u00B7 integrity " << toString(status.integrity) << '\n';
    if (status.issue) std::cout << *status.issue << '\n';
    if (status.pathRemediation) std::cout << "To use wlft in this terminal, run: " << *status.pathRemediation << '\n';
}

}  // namespace

// Dispatches on the first argument only, while option and contains search the whole list, so flags
// may come anywhere after the subcommand; each branch prints JSON with --json and a short text
// otherwise.
void Main::distribution(const Arguments& arguments, const WayloftPaths& paths) {
    WayloftDistributionManager manager(paths);
    const bool json = contains(arguments, "--json");
    // An empty list fails with the usage text before arguments[0] is read.
    if (arguments.empty()) throw WayloftError::commandFailed(std::string(kUsage));
    const std::string& subcommand = arguments[0];

    if (subcommand == "make-manifest") {
        auto payload = option("--payload", arguments);
        auto sourceRelease = option("--source-release", arguments);
        // Both values are required; option returns whatever follows the flag, so the next word is
        // taken as the value even if it is another flag.
        if (!payload || !sourceRelease) throw WayloftError::commandFailed(std::string(kManifestUsage));
        // The --legacy-update-bridge flag is not in the usage text; its presence is passed to
        // createManifest as a boolean.
        auto manifest = manager.createManifest(standardizedPath(*payload), *sourceRelease,
                                               contains(arguments, "--legacy-update-bridge"));
        if (json) printEncoded(manifest);
        else std::cout << "Wrote payload.json for Wayloft " << manifest.payloadVersion << '\n';
    } else if (subcommand == "install" || subcommand == "repair") {
        std::filesystem::path payload;
        // Without --payload the payload root is two levels above the running program, for example
        // /opt/w/bin/wlft gives /opt/w; if the program cannot be named, currentExecutablePath
        // returns an empty string and the payload stays empty.
        if (auto given = option("--payload", arguments)) payload = *given;
        // Run from an installed or unpacked payload, the folder that holds its bin/wlft.
        else payload = std::filesystem::path(currentExecutablePath()).parent_path().parent_path();
        const bool adopt = contains(arguments, "--adopt");
        // install and repair share all argument handling and differ only in which manager call
        // receives the standardized payload and the --adopt flag.
        auto status = subcommand == "install" ? manager.install(standardizedPath(payload), adopt)
                                              : manager.repair(standardizedPath(payload), adopt);
        if (json) {
            printEncoded(status);
        } else {
            // When the status names no executable, the stable executable path from paths is shown
            // instead.
            std::cout << "Wayloft " << status.currentVersion.value_or("") << " installed at "
                      << status.executable.value_or(paths.stableExecutable().string()) << '\n';
            if (status.pathRemediation)
                std::cout << "To use wlft in this terminal, run: " << *status.pathRemediation << '\n';
        }
    } else if (subcommand == "status") {
        // Only status is given the process environment.
        auto status = manager.status(processEnvironment());
        if (json) printEncoded(status);
        else printStatusLines(status);
    } else if (subcommand == "rollback") {
        auto status = manager.rollback();
        if (json) printEncoded(status);
        else std::cout << "Rolled back to Wayloft " << status.currentVersion.value_or("") << '\n';
    } else if (subcommand == "remove") {
        // remove returns nothing, so the JSON answer is a fixed object with installed set to
        // false.
        manager.remove();
        if (json) printEncoded(boost::json::value(boost::json::object{{"installed", false}}));
        else std::cout << "Managed Wayloft installation removed\n";
    } else {
        throw WayloftError::commandFailed(std::string(kUsage));
    }
}

}  // namespace wayloft
