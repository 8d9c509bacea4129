/*
 * Handlers for navigator configuration, the thread list and bearings lookup. configNavigator
 * overlays command-line values on the stored NavigatorConfiguration and checks a model choice
 * against the proxy's provider catalogue before saving. It then prints the result. threads and
 * bearings read stored state and print it as JSON or text.
 */
#include "harness/cli/main.hpp"

#include "harness/core/continuity/navigator.hpp"
#include "harness/core/continuity/threads.hpp"
#include "harness/core/error.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/session/session_manager.hpp"

#include <iostream>

namespace wayloft {
namespace {

constexpr std::string_view kNotInCatalog = "Navigator model is not present in Corvane's current provider catalog";

void requireCatalogModel(const WayloftPaths& paths, const NavigatorConfiguration& settings) {
    ProcessRunner runner;
    CorvaneClient client(paths, runner);
    // The runtime, provider and model must all be present; any gap fails with the same
    // not-in-catalogue message.
    auto runtime = client.discover(true);
    if (!runtime || !settings.provider || !settings.model) throw WayloftError::commandFailed(std::string(kNotInCatalog));
    bool listed = false;
    try {
        // A lookup failure and a model absent from the list both leave listed false.
        listed = client.models(runtime->url, *settings.provider).contains(*settings.model);
    } catch (const std::exception&) {
        // The catalogue's own message is dropped: the user needs to know the model is unconfirmed.
    }
    if (!listed) throw WayloftError::commandFailed(std::string(kNotInCatalog));
}

}  // namespace

void Main::configNavigator(const Arguments& arguments, const WayloftPaths& paths) {
    NavigatorConfiguration settings = NavigatorConfiguration::load(paths);
    if (auto mode = option("--mode", arguments)) settings.mode = *mode;
    if (auto provider = option("--provider", arguments)) settings.provider = *provider;
    if (auto model = option("--model", arguments)) settings.model = *model;
    if (auto ceiling = option("--max-output-tokens", arguments)) {
        // Any text that is not a whole number within the int64 range is refused.
        auto parsed = signedInteger(*ceiling);
        if (!parsed) throw WayloftError::commandFailed("Invalid output token ceiling");
        settings.maxOutputTokens = *parsed;
    }
    // The catalogue check runs only when --mode was given on this call and the resulting mode is
    // "model".
    if (settings.mode == "model" && contains(arguments, "--mode")) requireCatalogModel(paths, settings);
    // Settings are written back only when --mode or --max-output-tokens was given. The printed
    // JSON shows every override either way.
    if (contains(arguments, "--mode") || contains(arguments, "--max-output-tokens")) settings.save(paths);
    printEncoded(toJSON(settings));
}

void Main::threads(const Arguments& arguments, const WayloftPaths& paths) {
    std::vector<WayloftThread> list = WayloftThreads::list(paths);
    if (contains(arguments, "--json")) {
        boost::json::array array;
        for (const auto& thread : list) array.push_back(toJSON(thread));
        printEncoded(boost::json::value(std::move(array)));
        return;
    }
    if (list.empty()) {
        std::cout << "No Wayloft-tracked threads yet.\n";
        return;
    }
    for (const auto& thread : list)
        std::cout << '[' << thread.badge << "] " << thread.title << "\n  Running: " << thread.running
                  << " \u00B7 " << thread.id.lower() << '\n';
}

void Main::bearings(const Arguments& arguments, const WayloftPaths& paths) {
    std::optional<Uuid> session;
    // A value that is not a UUID is passed over for the lease's session.
    if (auto value = option("--session-id", arguments)) session = Uuid::parse(*value);
    // Without a usable --session-id, the current lease supplies the session.
    if (!session) {
        ProcessRunner runner;
        if (auto lease = WayloftSessionManager(paths, runner).readLease()) session = lease->sessionID;
    }
    if (!session) throw WayloftError::commandFailed("No Wayloft continuity session. Start wlft first.");
    printEncoded(BearingsSession::read(paths, *session));
}

}  // namespace wayloft
