#include "harness/core/pack/behavior_pack.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/engine/wayloft_cockpit_plugin.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/pack/resource_bundle.hpp"

#include <boost/json/value.hpp>

#include <system_error>

namespace wayloft {
namespace fs = std::filesystem;

const WayloftBehaviorPack::Prompt WayloftBehaviorPack::prompts[7] = {
    {"route.md",
     "Call the proxy_route_set MCP tool exactly once with provider and model parsed from: $ARGUMENTS. Wait for "
     "its readiness result before continuing.\n"},
    {"telemetry.md",
     "Retrieve telemetry for the current Wayloft session from Corvane and summarize actual model usage.\n"},
    {"retrace.md",
     "Use the wayloft-retrace skill. Re-establish repository, branch, worktree, instruction hierarchy, current "
     "plans, and active handoff state from live evidence. Do not edit, test, commit, push, or deploy. End with a "
     "concise orientation card.\n"},
    {"resurface.md",
     "Use the wayloft-resurface skill. Measure dormancy from deterministic repository history, identify the "
     "current season, quarantine stale assumptions, and produce a season delta before proposing work. Do not "
     "implement fixes during resurfacing.\n"},
    {"waypoint.md",
     "Use the wayloft-basecamp skill to record a scoped Waypoint for the current session. Preserve unrelated "
     "changes and report verification honestly. Do not commit unless the user separately asks.\n"},
    {"prepare-landing.md",
     "Use the wayloft-basecamp skill to record a final Waypoint, summarize remaining work and verification, then "
     "tell the user the session is ready to exit. Do not quit the TUI or commit automatically.\n"},
    {"tutor.md",
     "Use Wayloft Tutor for this request. Consult the stronger Tutor advisor before committing to an approach, "
     "delegate any bounded context-complete tasks that benefit from a faster worker, then synthesize and verify "
     "the result yourself. If Tutor is unavailable, say so plainly and continue without pretending a "
     "consultation occurred.\n"},
};

const std::string_view WayloftBehaviorPack::agentsText =
    "Before repository work, read the closest AGENTS.md and follow its rules. Preserve unrelated changes. Wayloft "
    "owns the harness and repository behavior; Corvane owns providers, routing, and proxy telemetry. Use the public "
    "Wayloft commands for Retrace, Resurface, Waypoints, and Tutor. Tutor means consult for stronger guidance and "
    "delegate only bounded, context-complete tasks; the primary model remains responsible for the final result.\n";

namespace {

const fs::path kPlugins = fs::path("Resources") / "BehaviorPack" / "plugins";

// A copy that merges into an existing folder would mix two packs; the target must be new.
void copyNew(const fs::path& source, const fs::path& target) {
    if (fs::is_directory(source)) {
        if (!fs::create_directory(target))
            throw fs::filesystem_error("cannot copy", source, target, std::make_error_code(std::errc::file_exists));
        fs::copy(source, target, fs::copy_options::recursive);
    } else {
        fs::copy_file(source, target, fs::copy_options::none);
    }
}

}  // namespace

std::optional<fs::path> WayloftBehaviorPack::bundledSkills() {
    auto resources = ResourceBundle::module().resourceDirectory();
    if (!resources) return std::nullopt;
    return *resources / "Resources" / "BehaviorPack" / "skills";
}

std::string WayloftBehaviorPack::tuiSettings(const fs::path& directory) {
    boost::json::object settings;
    settings["plugin"] = boost::json::array{fs::absolute(directory / "tui-plugins" / "bearings-tui.tsx").string()};
    settings["plugin_enabled"] = boost::json::object{{"internal:sidebar-context", false}};
    return writeJSON(settings);
}

void WayloftBehaviorPack::install(const fs::path& directory, const ResourceBundle* bundle) {
    for (const char* folder : {"commands", "plugins", "tui-plugins"}) fs::create_directories(directory / folder);

    for (const auto& prompt : prompts) writeFileAtomically(directory / "commands" / prompt.fileName, prompt.text);

    if (!bundle) bundle = &ResourceBundle::module();
    if (auto resources = bundle->resourceDirectory()) {
        const fs::path plugins = *resources / kPlugins;
        copyNew(plugins / "bearings-server.js", directory / "plugins" / "bearings-server.js");
        copyNew(plugins / "support", directory / "plugins" / "support");
        copyNew(plugins / "bearings-tui.tsx", directory / "tui-plugins" / "bearings-tui.tsx");
        copyNew(plugins / "support", directory / "tui-plugins" / "support");
    }

    writeFileAtomically(directory / "tui.json", tuiSettings(directory));
    writeFileAtomically(directory / "plugins" / "wayloft-cockpit.js", WayloftCockpitPlugin::source);
    writeFileAtomically(directory / "AGENTS.md", agentsText);
}

}  // namespace wayloft
