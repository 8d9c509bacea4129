/*
 * Handles the engine subcommands: install and repair both install the current OpenCode artifact,
 * remove deletes it, and status reports whether a ready executable exists, taking the developer
 * override into account. Any other word, or none, fails with the usage text.
 */
#include "harness/cli/main.hpp"

#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/object.hpp>

#include <iostream>

namespace wayloft {

void Main::engine(const Arguments& arguments, EngineManager& engines) {
    const bool json = contains(arguments, "--json");
    // An empty list gives an empty word, which ends in the usage error.
    const std::string word = arguments.empty() ? std::string() : arguments[0];
    const std::string version(Wayloft::openCodeVersion);

    if (word == "install" || word == "repair") {
        engines.install(OpenCodeArtifact::current());
        // The reported version is the built-in one, not read back from the installed engine.
        if (json)
            printEncoded(boost::json::value(boost::json::object{{"ready", true}, {"version", version}}));
        else
            std::cout << "OpenCode " << version << " ready\n";
    } else if (word == "remove") {
        engines.remove();
        if (json)
            printEncoded(boost::json::value(boost::json::object{{"ready", false}}));
        else
            std::cout << "OpenCode removed\n";
    } else if (word == "status") {
        const auto override = engineOverride();
        // One look, so the answer never mixes an engine before a repair with one after it.
        const EngineState installed = engines.state();
        const auto executable = EngineManager::readyExecutable(override, installed);
        if (json) {
            printEncoded(boost::json::value(boost::json::object{
                {"ready", executable.has_value()},
                {"developer_override", override.has_value()},
                {"version", installed.manifest ? installed.manifest->version : std::string()}}));
        } else if (executable) {
            std::cout << executable->string() << '\n';
        } else {
            // An installed engine with no ready executable is reported as damaged.
            std::cout << (installed.installed ? EngineManager::kDamagedEngine : "OpenCode not installed") << '\n';
        }
    } else {
        throw WayloftError::commandFailed("Usage: wlft engine install|status|repair|remove [--json]");
    }
}

}  // namespace wayloft
