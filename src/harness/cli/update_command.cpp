// `wlft update [--check] [--adopt] [--json] [--feed <url>]`.
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/update/update_manager.hpp"
#include "harness/core/wayloft.hpp"

#include <iostream>

namespace wayloft {

void Main::update(const Arguments& arguments, const WayloftPaths& paths) {
    // The feed is checked before anything is fetched.
    std::string feed = WayloftUpdateManager::stableFeedURL();
    // A given --feed replaces the stable feed only when isFeedURL accepts it. Otherwise the
    // command fails before the updater is built.
    if (auto given = option("--feed", arguments)) {
        if (!update_url::isFeedURL(*given)) throw WayloftError::commandFailed("Invalid Wayloft update feed URL");
        feed = *given;
    }
    auto updater = WayloftUpdateManager::standard(paths, feed);
    const bool json = contains(arguments, "--json");

    // --check only reports the status and returns. Without it, install runs, with --adopt passed
    // through as a boolean.
    if (contains(arguments, "--check")) {
        const auto status = updater.check();
        // JSON output prints the whole status, whichever state it is in.
        if (json) printEncoded(status);
        else if (status.updateAvailable)
            std::cout << "Wayloft update available: " << status.installedVersion << " -> " << status.latestVersion
                      << '\n';
        else
            std::cout << "Wayloft is " << toString(status.state) << " at " << status.installedVersion << " (latest "
                      << status.latestVersion << ")\n";
        return;
    }

    const auto status = updater.install(contains(arguments, "--adopt"));
    // When install reports no version or no executable, the text falls back to this binary's
    // version and the stable executable path.
    if (json) printEncoded(status);
    else
        std::cout << "Wayloft " << status.currentVersion.value_or(std::string(Wayloft::version)) << " is active at "
                  << status.executable.value_or(paths.stableExecutable().string()) << '\n';
}

}  // namespace wayloft
