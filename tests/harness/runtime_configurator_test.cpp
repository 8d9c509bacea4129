// The launch's engine environment over the engine configuration: the profile and image
// switches, a fresh projection folder per call, and the harness variables.
#include "harness/core/error.hpp"
#include "harness/core/launch/runtime_configurator.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace wayloft {
namespace {

using corvane::testing::namesIn;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// A fixed session id lets the checks below compare WLFT_SESSION_ID with its upper-case spelling
// and the continuity folder with its lower-case spelling.
const Uuid kSession = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
// This path is never run here; it only has to come back unchanged as WLFT_CORVANE_PATH.
const fs::path kCorvane = "/opt/corvane/bin/corvane";

class RuntimeConfiguratorTest : public ::testing::Test {
protected:
    // Every test starts with a session bus address whose socket path does not exist in the
    // temporary home's environment.
    RuntimeConfiguratorTest() { home.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"); }

    // Decodes the optional status text into the route status passed to makeEnvironment and keeps
    // only the environment from its result. With no status text there is no route status at all,
    // which ImageOverride's last check relies on.
    Environment environment(const Environment& base, const std::optional<std::string>& status = std::nullopt) {
        std::optional<AnyJSON> routeStatus;
        if (status) routeStatus = AnyJSON::decode(*status);
        return configurator.makeEnvironment(base, kSession, kCorvane, routeStatus).environment;
    }
    // The harness root the configurator is expected to use inside the temporary home; the expected
    // paths in every test are built from it.
    fs::path root() const { return home.root() / "wayloft" / ".wayloft"; }

    TempHome home;
    // The bundle is read from the source tree's resources. It is declared before the configurator,
    // which stores its address, so it is fully built first.
    ResourceBundle bundle = ResourceBundle::find({fs::path(WAYLOFT_TEST_DIR) / ".." / ".." / "src" / "harness" / "resources"});
    // The key provider is a callable that always yields the same fixed text, so no test depends on
    // a real key.
    WayloftRuntimeConfigurator configurator{WayloftPaths(), [] { return std::string("sk-local"); }, &bundle};
};

TEST_F(RuntimeConfiguratorTest, PrepareMakesIdentityAndSkills) {
    // prepare must create the identity file and the skills folder before any environment is made.
    configurator.prepare();
    EXPECT_TRUE(fs::is_regular_file(root() / "identity.json"));
    EXPECT_TRUE(fs::is_directory(root() / "skills"));
}

TEST_F(RuntimeConfiguratorTest, ProfileSwitch) {
    // When profile is absent, WLFT_PROFILE is left unset; a null expected value marks a profile
    // that must be refused.
    struct Case {
        std::optional<std::string> profile;
        const char* expected;  // nullptr: refused
    };
    // Unset falls back to lean. Matching is exact and case-sensitive, so "Full" is refused, and an
    // empty value is refused rather than treated as unset.
    for (const auto& [profile, expected] : {Case{std::nullopt, "lean"}, Case{"lean", "lean"}, Case{"full", "full"},
                                            Case{"Full", nullptr}, Case{"", nullptr}}) {
        Environment base;
        if (profile) base["WLFT_PROFILE"] = *profile;
        if (!expected) {
            try {
                environment(base);
                // Getting here means nothing was thrown, so the refused profile is reported as a
                // failure.
                ADD_FAILURE() << *profile;
            } catch (const WayloftError& error) {
                EXPECT_EQ(error.message(), "Unknown context profile. Use --profile lean or --profile full.");
            }
            // A refused profile has no environment to check.
            continue;
        }
        auto result = environment(base);
        EXPECT_EQ(result.at("WLFT_PROFILE"), expected);
        auto document = boost::json::parse(result.at("OPENCODE_CONFIG_CONTENT")).as_object();
        // Only the lean configuration carries a "tools" key: for lean, contains() must be true,
        // and for full it must be false.
        EXPECT_EQ(document.contains("tools"), std::string(expected) == "lean");
    }
}

TEST_F(RuntimeConfiguratorTest, ImageOverride) {
    struct Case {
        std::optional<std::string> allowed;
        const char* status;
        std::optional<std::string> inherited;
        std::optional<std::string> expected;
    };
    // Each row holds the allow flag, the route status text, any inherited override, and the
    // expected override. Row two takes both values from the applied_ keys, giving ["x","am"]. Row
    // three keeps a null provider and the number 3, so values pass through as JSON and need not be
    // strings. A status that is empty or not an object gives [null,null]. An inherited override
    // stays as it is. With no allow flag, no override is made.
    const std::vector<Case> cases{
        {"1", R"({"provider":"openrouter","model":"a/b"})", std::nullopt, R"(["openrouter","a/b"])"},
        {"1", R"({"applied_provider":"x","model":"m","applied_model":"am"})", std::nullopt, R"(["x","am"])"},
        {"1", R"({"provider":null,"applied_provider":"x","model":3})", std::nullopt, R"([null,3])"},
        {"1", R"({})", std::nullopt, "[null,null]"},
        {"1", R"([1])", std::nullopt, "[null,null]"},
        {"true", R"({"provider":"p","model":"m"})", "kept", "kept"},
        {std::nullopt, R"({"provider":"p","model":"m"})", std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        // The status text differs in every row, so it names the failing case.
        SCOPED_TRACE(testCase.status);
        Environment base;
        if (testCase.allowed) base["WLFT_ALLOW_UNKNOWN_IMAGES"] = *testCase.allowed;
        if (testCase.inherited) base["WLFT_IMAGE_OVERRIDE"] = *testCase.inherited;
        auto result = environment(base, testCase.status);
        auto found = result.find("WLFT_IMAGE_OVERRIDE");
        if (testCase.expected) {
            ASSERT_NE(found, result.end());
            EXPECT_EQ(found->second, *testCase.expected);
        } else {
            // When not allowed, the variable must be missing altogether, not set to an empty
            // value.
            EXPECT_EQ(found, result.end());
        }
    }
    // Without a route status nothing is overridden even when allowed.
    EXPECT_EQ(environment({{"WLFT_ALLOW_UNKNOWN_IMAGES", "1"}}).count("WLFT_IMAGE_OVERRIDE"), 0u);
}

TEST_F(RuntimeConfiguratorTest, EachCallMakesItsOwnProjection) {
    // KEEP holds an "=" in its value to show that inherited variables pass through untouched. Port
    // 4100 in the status must turn into the provider's base URL below.
    auto first = environment({{"KEEP", "a=b"}}, R"({"port":4100})");
    // A second call with no route status must still get its own projection folder.
    auto second = environment({});
    const fs::path projection = first.at("OPENCODE_CONFIG_DIR");
    EXPECT_NE(projection, fs::path(second.at("OPENCODE_CONFIG_DIR")));
    EXPECT_EQ(projection.parent_path(), root() / "projections");
    // Projection folders are created under the projections folder with this name prefix.
    EXPECT_TRUE(projection.filename().string().starts_with("pack-9-"));
    EXPECT_TRUE(fs::is_directory(second.at("OPENCODE_CONFIG_DIR")));
    // The projection holds the cockpit plug-in, the agent shell script and a skills folder. The
    // configuration's "shell" key points at that script.
    EXPECT_TRUE(fs::is_regular_file(projection / "plugins" / "wayloft-cockpit.js"));
    EXPECT_TRUE(fs::is_regular_file(projection / "wlft-agent-shell"));
    EXPECT_TRUE(fs::is_directory(projection / "skills"));
    EXPECT_EQ(first.at("OPENCODE_TUI_CONFIG"), (projection / "tui.json").string());

    const std::string content = first.at("OPENCODE_CONFIG_CONTENT");
    auto document = boost::json::parse(content).as_object();
    EXPECT_EQ(document.at("shell").as_string(), (projection / "wlft-agent-shell").string());
    EXPECT_EQ(document.at("provider").at("corvane").at("options").at("baseURL"), "http://127.0.0.1:4100/v1");
    // The keys are written in sorted byte order: "$" sorts before "a", and "sha" sorts before
    // "she".
    EXPECT_LT(content.find("\"$schema\""), content.find("\"agent\"")) << "keys stay sorted";
    EXPECT_LT(content.find("\"share\""), content.find("\"shell\""));

    EXPECT_EQ(first.at("KEEP"), "a=b");
    // The session id is written in upper case, while the continuity folder uses its lower-case
    // spelling.
    EXPECT_EQ(first.at("WLFT_SESSION_ID"), kSession.upper());
    EXPECT_EQ(first.at("WLFT_CONTINUITY_DIR"), (root() / "continuity" / kSession.lower()).string());
    EXPECT_EQ(first.at("WLFT_CORVANE_PATH"), kCorvane.string());
    EXPECT_EQ(first.at("WLFT_ROOT"), root().string());
    EXPECT_EQ(first.at("WLFT_SKILLS_DIR"), (root() / "skills").string());
    EXPECT_EQ(first.at("WLFT_PRODUCT"), "Wayloft");
    EXPECT_EQ(first.at("WLFT_ENGINE"), "opencode");
    EXPECT_EQ(first.at("OPENCODE_CLIENT"), "wayloft");
    // This keeps the engine from loading skills from outside the projection.
    EXPECT_EQ(first.at("OPENCODE_DISABLE_EXTERNAL_SKILLS"), "1");
}

// The engine reads the standing skills folder as well as the projection: a skill laid out in
// both would reach it twice.
TEST_F(RuntimeConfiguratorTest, EachSkillReachesTheEngineOnce) {
    // The standing skills folder is seeded with two wayloft-named skills, a user skill "alpha"
    // that also exists in the harness skills folder, and "mine", which no projection lays out.
    const fs::path standing = root() / "config/opencode/skills";
    for (const char* name : {"wayloft-basecamp", "wayloft-retrace", "alpha", "mine"})
        writeRaw(standing / name / "SKILL.md", "---\nname: x\n---\n");
    writeRaw(root() / "skills/alpha/SKILL.md", "---\nname: alpha\ndescription: a\n---\n");

    for (const char* profile : {"lean", "full"}) {
        SCOPED_TRACE(profile);
        const fs::path projection = environment({{"WLFT_PROFILE", profile}}).at("OPENCODE_CONFIG_DIR");
        // The collected names are every skill the engine can see: the projection's skills, command
        // files with ".md" removed, and the standing folder's entries.
        std::vector<std::string> seen = namesIn(projection / "skills");
        for (const auto& name : namesIn(projection / "commands"))
            if (name.ends_with(".md")) seen.push_back(name.substr(0, name.size() - 3));
        for (const auto& name : namesIn(standing)) seen.push_back(name);
        std::sort(seen.begin(), seen.end());
        // Once the list is sorted, a repeated name sits next to its twin, and adjacent_find finds
        // it.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a skill twice";
        EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), "alpha"));
        EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), "wayloft-basecamp"));
        // Left alone: no projection lays it out.
        EXPECT_EQ(namesIn(standing), std::vector<std::string>{"mine"});
    }
}

// Each folder the engine reads holds what the engine would otherwise install into it from the
// network before every session: its "node_modules" and a lock naming the plug-in package.
TEST_F(RuntimeConfiguratorTest, TheEngineFindsItsPluginPackageInEveryFolderItReads) {
    // The standing engine configuration folder under the harness root, which the engine reads
    // besides the projection.
    const fs::path standing = root() / "config/opencode";
    const fs::path projection = environment({}).at("OPENCODE_CONFIG_DIR");
    for (const fs::path& folder : {projection, standing}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_directory(folder / "node_modules"));
        const auto lock = boost::json::parse(corvane::testing::readAll(folder / "package-lock.json"));
        // The lock's root package entry, under the empty key, must name the plug-in package at
        // this exact version.
        EXPECT_EQ(lock.at("packages").at("").at("dependencies").at("@opencode-ai/plugin"), "1.18.4");
        // Lock files are private to the owner at 0600 and node_modules at 0700, in both folders.
        EXPECT_EQ(corvane::testing::fileMode(folder / "package-lock.json"), 0600u);
        EXPECT_EQ(corvane::testing::fileMode(folder / "node_modules"), 0700u);
    }

    // A standing folder with packages of its own is left as it is.
    for (const char* own : {"package-lock.json", "package.json"}) {
        SCOPED_TRACE(own);
        // The standing folder is emptied before each pass, so its only content is the package file
        // the user wrote.
        fs::remove_all(standing);
        writeRaw(standing / own, "{\"dependencies\":{}}");
        environment({});
        // Making the environment must add neither a lock nor node_modules beside the user's own
        // package file, and must not rewrite it.
        EXPECT_EQ(namesIn(standing), std::vector<std::string>{own});
        EXPECT_EQ(corvane::testing::readAll(standing / own), "{\"dependencies\":{}}");
    }
}

}  // namespace
}  // namespace wayloft
