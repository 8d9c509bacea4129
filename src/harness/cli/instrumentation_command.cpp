// `wlft instrumentation install|status|remove`: the deep-mode index scripts of a repository.
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/instrumentation/instrumentation_manager.hpp"

#include <boost/json/object.hpp>

namespace wayloft {

// The subcommand must be the first argument; --repo may come after it, and without it the current
// folder is used.
void Main::instrumentation(const Arguments& arguments) {
    ProcessRunner runner;
    const WayloftInstrumentationManager manager(runner);
    const std::filesystem::path repository =
        standardizedPath(option("--repo", arguments).value_or(std::filesystem::current_path().string()));
    const std::string_view word = arguments.empty() ? std::string_view() : std::string_view(arguments[0]);
    WayloftInstrumentationState state;
    if (word == "install") {
        state = manager.install(repository);
    } else if (word == "status") {
        state = manager.status(repository);
    } else if (word == "remove") {
        // After remove the state is reported as missing without asking the manager again.
        manager.remove(repository);
        state = WayloftInstrumentationState::missing;
    } else {
        throw WayloftError::commandFailed("Usage: wlft instrumentation install|status|remove --repo <path> [--json]");
    }
    // The same map with or without --json.
    printEncoded(boost::json::value(boost::json::object{{"state", rawValue(state)}}));
}

}  // namespace wayloft
