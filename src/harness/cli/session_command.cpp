// `wlft session status|signal`: the live session lease and the cockpit signal queue.
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/session/session_manager.hpp"

namespace wayloft {
namespace {

constexpr std::string_view kSessionUsage =
    "Usage: wlft session status|signal --type retrace|waypoint|prepare-landing [--json]";
constexpr std::string_view kSignalUsage = "Usage: wlft session signal --type retrace|waypoint|prepare-landing [--json]";

}  // namespace

void Main::session(const Arguments& arguments, const WayloftPaths& paths) {
    ProcessRunner runner;
    WayloftSessionManager manager(paths, runner);
    // No arguments gives an empty word, which matches neither subcommand and ends in the general
    // session usage error.
    const std::string_view word = arguments.empty() ? std::string_view() : std::string_view(arguments[0]);
    if (word == "status") {
        printEncoded(manager.status());
    } else if (word == "signal") {
        const auto given = option("--type", arguments);
        // A missing --type and an unrecognised type name both end in the signal usage error,
        // before the queue is touched.
        const auto type = given ? cockpitSignalType(*given) : std::nullopt;
        if (!type) throw WayloftError::commandFailed(std::string(kSignalUsage));
        // The signal is queued with the current time, and the manager's result is printed as JSON.
        printEncoded(manager.enqueue(*type, std::chrono::system_clock::now()));
    } else {
        throw WayloftError::commandFailed(std::string(kSessionUsage));
    }
}

}  // namespace wayloft
