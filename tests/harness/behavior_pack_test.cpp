// The engine configuration directory the behaviour pack fills, and the bundle it copies from.
#include "harness/core/engine/wayloft_cockpit_plugin.hpp"
#include "harness/core/error.hpp"
#include "harness/core/pack/behavior_pack.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

const fs::path kSourceBundle =
    fs::path(WAYLOFT_TEST_DIR) / ".." / ".." / "src" / "harness" / "resources" / "Wayloft_WayloftCore.bundle";

class BehaviorPackTest : public ::testing::Test {
protected:
    TempHome home;
    ResourceBundle bundle = ResourceBundle::find({kSourceBundle.parent_path()});
    // Not there yet, and with blanks in its path.
    fs::path directory = home.root() / "pack dir" / "pack-9-one";
};

TEST_F(BehaviorPackTest, FreshInstallWritesTheEightEntries) {
    WayloftBehaviorPack::install(directory, &bundle);

    // The target folder does not exist yet, so install must create it and its parent "pack dir",
    // whose name holds a blank. Each expected list is written in sorted order.
    EXPECT_EQ(namesIn(directory),
              (std::vector<std::string>{"AGENTS.md", "commands", "plugins", "tui-plugins", "tui.json"}));
    EXPECT_EQ(namesIn(directory / "commands"),
              (std::vector<std::string>{"prepare-landing.md", "resurface.md", "retrace.md", "route.md", "telemetry.md",
                                        "tutor.md", "waypoint.md"}));
    EXPECT_EQ(namesIn(directory / "plugins"),
              (std::vector<std::string>{"bearings-server.js", "support", "wayloft-cockpit.js"}));
    EXPECT_EQ(namesIn(directory / "tui-plugins"), (std::vector<std::string>{"bearings-tui.tsx", "support"}));

    // Prompt files are checked against the text compiled into WayloftBehaviorPack, not against the
    // bundle. route.md is also prompts[0], as the second-install test relies on.
    EXPECT_EQ(readAll(directory / "commands" / "route.md"),
              "Call the proxy_route_set MCP tool exactly once with provider and model parsed from: $ARGUMENTS. "
              "Wait for its readiness result before continuing.\n");
    // Every prompt in the table is written under its own fileName with its exact text. Each must
    // end with a full stop and a single newline, with no blank line after it.
    for (const auto& prompt : WayloftBehaviorPack::prompts) {
        SCOPED_TRACE(prompt.fileName);
        const std::string text = readAll(directory / "commands" / prompt.fileName);
        EXPECT_EQ(text, prompt.text);
        EXPECT_TRUE(text.ends_with(".\n") && !text.ends_with("\n\n"));
    }
    // AGENTS.md and wayloft-cockpit.js come from compiled-in strings. The other plugin files below
    // are copied from the bundle.
    EXPECT_EQ(readAll(directory / "AGENTS.md"), WayloftBehaviorPack::agentsText);
    EXPECT_TRUE(readAll(directory / "AGENTS.md").starts_with("Before repository work, read the closest AGENTS.md"));
    EXPECT_EQ(readAll(directory / "plugins" / "wayloft-cockpit.js"), WayloftCockpitPlugin::source);

    // Compact, no line break, the path with its blanks as it is.
    const std::string tui = readAll(directory / "tui.json");
    // tui.json names the installed TSX by its absolute path, blanks and all. It is compared as an
    // exact string, so the output must be compact and keep "plugin" before "plugin_enabled".
    const std::string plugin = (directory / "tui-plugins" / "bearings-tui.tsx").string();
    EXPECT_EQ(tui, "{\"plugin\":[\"" + plugin + "\"],\"plugin_enabled\":{\"internal:sidebar-context\":false}}");
    // Parsing the same text proves it is valid JSON with exactly the two keys, and that
    // sidebar-context is switched off.
    auto settings = boost::json::parse(tui).as_object();
    EXPECT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.at("plugin_enabled"), (boost::json::object{{"internal:sidebar-context", false}}));

    // The bundle keeps the server JS and the TUI TSX together in one plugins folder. Install
    // splits them: the JS goes to plugins, the TSX to tui-plugins, and the support folder is
    // copied into both.
    const fs::path plugins = kSourceBundle / "Resources" / "BehaviorPack" / "plugins";
    EXPECT_EQ(readAll(directory / "plugins" / "bearings-server.js"), readAll(plugins / "bearings-server.js"));
    EXPECT_EQ(readAll(directory / "tui-plugins" / "bearings-tui.tsx"), readAll(plugins / "bearings-tui.tsx"));
    // Both copies of support must list the same entries as the bundle's support folder and carry
    // an identical wlft.js.
    for (const char* place : {"plugins", "tui-plugins"}) {
        SCOPED_TRACE(place);
        EXPECT_EQ(namesIn(directory / place / "support"), namesIn(plugins / "support"));
        EXPECT_EQ(readAll(directory / place / "support" / "wlft.js"), readAll(plugins / "support" / "wlft.js"));
    }
}

// node --check parses each script without running it; the test is skipped where node is absent.
// Only the three JavaScript files are checked, not the TSX.
TEST_F(BehaviorPackTest, InstalledScriptsAreValidModules) {
    if (!corvane::testing::commandExists("node")) GTEST_SKIP() << "node is not installed";
    WayloftBehaviorPack::install(directory, &bundle);
    for (const fs::path& script : {directory / "plugins" / "wayloft-cockpit.js",
                                   directory / "plugins" / "bearings-server.js",
                                   directory / "plugins" / "support" / "wlft.js"}) {
        // The call goes through /usr/bin/env so node is found on PATH rather than at a fixed
        // location.
        auto result = corvane::testing::runProcess("/usr/bin/env", {"node", "--check", script.string()});
        EXPECT_EQ(result.status, 0) << script << "\n" << result.err;
    }
}

// Install is not idempotent. On a second run it rewrites the prompt files, then throws file_exists
// at the first bundle copy, whose destination (path2) is plugins/bearings-server.js.
TEST_F(BehaviorPackTest, ASecondInstallRewritesThePromptsThenFailsAtTheFirstCopy) {
    WayloftBehaviorPack::install(directory, &bundle);
    writeRaw(directory / "commands" / "route.md", "changed");
    // tui.json is removed so its absence afterwards shows that the final step never ran.
    fs::remove(directory / "tui.json");

    try {
        WayloftBehaviorPack::install(directory, &bundle);
        FAIL() << "the second install succeeded";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
        EXPECT_EQ(error.path2(), directory / "plugins" / "bearings-server.js");
    }
    // route.md is back to its compiled text, so the prompts were rewritten before the copy failed.
    EXPECT_EQ(readAll(directory / "commands" / "route.md"), WayloftBehaviorPack::prompts[0].text);
    // Steps after the copies did not run.
    EXPECT_FALSE(fs::exists(directory / "tui.json"));
}

// A pre-existing support folder makes install throw. bearings-server.js was already copied by
// then, while the support folder keeps only mine.js and the TSX copy is never reached. This fixes
// the order as server script, then support, then TUI files.
TEST_F(BehaviorPackTest, AnExistingSupportFolderIsNeverMergedInto) {
    writeRaw(directory / "plugins" / "support" / "mine.js", "mine");

    EXPECT_THROW(WayloftBehaviorPack::install(directory, &bundle), fs::filesystem_error);
    EXPECT_EQ(namesIn(directory / "plugins" / "support"), (std::vector<std::string>{"mine.js"}));
    EXPECT_TRUE(fs::exists(directory / "plugins" / "bearings-server.js"));
    EXPECT_FALSE(fs::exists(directory / "tui-plugins" / "bearings-tui.tsx"));
}

// find tries candidate folders in order and skips a folder without the bundle, a plain file
// carrying the bundle's name, and a path that does not exist. When none qualifies, it throws
// commandFailed naming the bundle.
TEST_F(BehaviorPackTest, FindingTheBundle) {
    const fs::path empty = home.root() / "empty";
    fs::create_directories(empty);
    // A file of the bundle's name is no bundle.
    writeRaw(home.root() / "file" / "Wayloft_WayloftCore.bundle", "");
    try {
        ResourceBundle::find({empty, home.root() / "file", home.root() / "missing"});
        FAIL() << "found a bundle";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error, WayloftError::commandFailed("unable to find bundle named Wayloft_WayloftCore"));
    }
    // The first candidate that holds one wins.
    EXPECT_EQ(ResourceBundle::find({empty, kSourceBundle.parent_path()}).resourceDirectory(), kSourceBundle);
}

// Every skill is a folder whose SKILL.md names it in its front matter.
TEST(BundleContentsTest, SkillsNameTheirFolders) {
    // Reads the source bundle directly, so no fixture is needed. All four required skills must
    // exist, and every folder must carry the reserved prefix.
    const fs::path skills = kSourceBundle / "Resources" / "BehaviorPack" / "skills";
    auto names = namesIn(skills);
    for (const char* required : {"wayloft-basecamp", "wayloft-navigator", "wayloft-resurface", "wayloft-retrace"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name.starts_with(WayloftBehaviorPack::reservedSkillPrefix));
        const auto lines = corvane::testing::lines(readAll(skills / name / "SKILL.md"));
        // At least four lines: the opening marker, a name line, a description line and the closing
        // marker.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "---");
        auto end = std::find(lines.begin() + 1, lines.end(), "---");
        ASSERT_NE(end, lines.end());
        std::vector<std::string> front(lines.begin() + 1, end);
        EXPECT_NE(std::find(front.begin(), front.end(), "name: " + name), front.end());
        // "description: " is 13 characters, so size > 13 demands a non-empty value. Exactly one
        // such line is allowed.
        EXPECT_EQ(std::count_if(front.begin(), front.end(),
                                [](const std::string& line) { return line.size() > 13 && line.starts_with("description: "); }),
                  1);
    }
}

#ifdef WLFT_BINARY
// Building wlft puts the bundle beside it.
TEST(BundleContentsTest, TheBuiltHarnessCarriesTheBundle) {
    // WLFT_BINARY is defined only when the harness binary is built. The bundle placed beside it
    // must match the source bundle file for file.
    const fs::path beside = fs::path(WLFT_BINARY).parent_path() / "Wayloft_WayloftCore.bundle";
    for (const char* file : {"Resources/BehaviorPack/plugins/bearings-server.js",
                             "Resources/BehaviorPack/plugins/bearings-tui.tsx",
                             "Resources/BehaviorPack/plugins/support/wlft.js",
                             "Resources/BehaviorPack/skills/wayloft-retrace/SKILL.md"})
        EXPECT_EQ(readAll(beside / file), readAll(kSourceBundle / file)) << file;
}
#endif

}  // namespace
}  // namespace wayloft
