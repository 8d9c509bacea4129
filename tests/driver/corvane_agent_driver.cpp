// The agent launch services as a program for tests, until the launcher exists: each command
// calls the library and prints one compact JSON line. A thrown error prints {"error":...}, exit 1.
//   settings               the resolved launch settings
//   record NAME [DETAIL]   one event for the resolved settings in the default journal
//   bootstrap              ensureRunning with this environment and $HOME
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_runtime/agent_launch_telemetry.hpp"
#include "core/agent_runtime/proxy_daemon_bootstrapper.hpp"
#include "core/config/agent_launch_settings.hpp"
#include "core/format/json.hpp"
#include "core/platform/paths.hpp"

namespace {

using namespace corvane;

boost::json::object bootstrap() {
    const auto result = ProxyDaemonBootstrapper::ensureRunning(AgentLaunchSettings::resolve(), std::nullopt,
                                                               processEnvironment(), std::nullopt,
                                                               paths::homeDirectory());
    boost::json::object object;
    object["outcome"] = rawValue(result.outcome);
    if (result.modelCount) object["modelCount"] = *result.modelCount;
    if (result.authenticationRequired) object["authenticationRequired"] = *result.authenticationRequired;
    return object;
}

boost::json::object run(const std::vector<std::string>& words) {
    if (words.size() == 1 && words[0] == "settings") return toJson(AgentLaunchSettings::resolve());
    if ((words.size() == 2 || words.size() == 3) && words[0] == "record") {
        std::optional<std::string> detail;
        if (words.size() == 3) detail = words[2];
        AgentLaunchTelemetry::record(
            AgentLaunchTelemetryEvent(words[1], dates::now(), AgentLaunchSettings::resolve(), detail));
        return {};
    }
    if (words.size() == 1 && words[0] == "bootstrap") return bootstrap();
    throw std::invalid_argument("usage: corvane_agent_driver settings | record NAME [DETAIL] | bootstrap");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    try {
        std::cout << corvane::json::write(run(words), corvane::json::machineReadable) << std::endl;
        return 0;
    } catch (const std::exception& error) {
        boost::json::object object;
        object["error"] = error.what();
        std::cout << corvane::json::write(object, corvane::json::machineReadable) << std::endl;
        return 1;
    }
}
