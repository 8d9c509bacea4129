// The agent launch services as a program for tests, until the launcher exists: each command
// calls the library and prints one compact JSON line. A thrown error prints {"error":...}, exit 1.
//   settings               the resolved launch settings
//   record NAME [DETAIL]   one event for the resolved settings in the default journal
//   bootstrap              ensureRunning with this environment and $HOME
//   plan CREDENTIAL        the launch plan for the resolved settings, the standard layout under
//                          $HOME and this environment: {"executable","arguments","environment"}
//   runtime-status|runtime-install|runtime-remove [--release URL SHA256]
//                          the managed engine under $HOME; --release pins a "1.18.4" whose one
//                          archive, for this build's architecture, is URL with that digest
//   links-install LAUNCHER CLI | links-remove | links-status EXPECTED
//                          the launcher links in $HOME/.corvane/bin
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_runtime/agent_adapter_launch_plan.hpp"
#include "core/agent_runtime/agent_executable_link_manager.hpp"
#include "core/agent_runtime/agent_launch_telemetry.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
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

// Only this test program ever prints a plan: it carries the credential.
boost::json::object plan(const std::string& credential) {
    const auto home = paths::homeDirectory();
    const auto built = AgentAdapterLaunchPlan::make(AgentLaunchSettings::resolve(), credential,
                                                    ManagedAgentRuntimeLayout::standard(home), processEnvironment(),
                                                    home);
    boost::json::object object;
    object["executable"] = built.executable.string();
    boost::json::array arguments;
    for (const auto& argument : built.arguments) arguments.emplace_back(argument);
    object["arguments"] = std::move(arguments);
    boost::json::object environment;
    for (const auto& [name, value] : built.environment) environment[name] = value;
    object["environment"] = std::move(environment);
    return object;
}

// The release option exists only here: the programs always take the pinned release.
std::optional<boost::json::object> runtimeCommand(const std::vector<std::string>& words) {
    if (words.empty() || words[0].rfind("runtime-", 0) != 0) return std::nullopt;
    AgentRuntimeRelease release = AgentRuntimeRelease::pinned();
    if (words.size() == 4 && words[1] == "--release") {
        release = {pinnedEngineVersion, {{AgentRuntimeManager::currentArchitecture(), {words[2], words[3]}}}};
    } else if (words.size() != 1) {
        return std::nullopt;
    }
    const AgentRuntimeManager manager{ManagedAgentRuntimeLayout::standard(paths::homeDirectory()), release,
                                      AgentRuntimeManager::currentArchitecture()};
    if (words[0] == "runtime-status") {
        const auto status = manager.status();
        boost::json::object object;
        object["status"] = statusName(status.kind);
        if (status.kind == AgentRuntimeStatus::Kind::stale || status.kind == AgentRuntimeStatus::Kind::corrupt)
            object["reason"] = status.reason;
        return object;
    }
    if (words[0] == "runtime-install") return json::parse(manager.install().compactJSON()).as_object();
    if (words[0] == "runtime-remove") {
        manager.remove();
        return boost::json::object{};
    }
    return std::nullopt;
}

std::optional<boost::json::object> linksCommand(const std::vector<std::string>& words) {
    const AgentExecutableLinkManager links{paths::homeDirectory() / ".corvane" / "bin"};
    if (words.size() == 3 && words[0] == "links-install") {
        links.install(words[1], words[2]);
        return boost::json::object{};
    }
    if (words.size() == 1 && words[0] == "links-remove") {
        links.remove();
        return boost::json::object{};
    }
    if (words.size() == 2 && words[0] == "links-status") {
        using Kind = AgentExecutableLinkManager::LinkStatus::Kind;
        const auto status = links.launcherStatus(words[1]);
        boost::json::object object;
        object["status"] = status.kind == Kind::ready ? "ready" : status.kind == Kind::staleTarget ? "staleTarget" : "missing";
        if (status.kind == Kind::staleTarget) object["path"] = status.path;
        return object;
    }
    return std::nullopt;
}

boost::json::object run(const std::vector<std::string>& words) {
    if (auto result = runtimeCommand(words)) return *result;
    if (auto result = linksCommand(words)) return *result;
    if (words.size() == 1 && words[0] == "settings") return toJson(AgentLaunchSettings::resolve());
    if ((words.size() == 2 || words.size() == 3) && words[0] == "record") {
        std::optional<std::string> detail;
        if (words.size() == 3) detail = words[2];
        AgentLaunchTelemetry::record(
            AgentLaunchTelemetryEvent(words[1], dates::now(), AgentLaunchSettings::resolve(), detail));
        return {};
    }
    if (words.size() == 1 && words[0] == "bootstrap") return bootstrap();
    if (words.size() == 2 && words[0] == "plan") return plan(words[1]);
    throw std::invalid_argument(
        "usage: corvane_agent_driver settings | record NAME [DETAIL] | bootstrap | plan CREDENTIAL | "
        "runtime-status|runtime-install|runtime-remove [--release URL SHA256] | links-install LAUNCHER CLI | "
        "links-remove | links-status EXPECTED");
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
