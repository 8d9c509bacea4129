// What no program exposes of the agent support, as a program for tests: installing a given
// engine release and the launcher links (corvane-agent itself covers settings, bootstrap, journal
// and launch plan). Each command prints one compact JSON line; a thrown error prints
// {"error":...}, exit 1.
//   runtime-status|runtime-install|runtime-remove [--release URL SHA256]
//                          the managed engine under $HOME; --release pins a "1.18.4" whose one
//                          archive, for this build's architecture, is URL with that digest
//   links-install LAUNCHER CLI | links-remove | links-status EXPECTED
//                          the launcher links in $HOME/.corvane/bin
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_runtime/agent_executable_link_manager.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/format/json.hpp"
#include "core/platform/paths.hpp"

namespace {

using namespace corvane;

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
    throw std::invalid_argument(
        "usage: corvane_agent_driver runtime-status|runtime-install|runtime-remove [--release URL SHA256] | links-install LAUNCHER CLI | "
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
