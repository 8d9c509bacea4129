// The engine's inline configuration, its environment and the prepared configuration folder.
#include "harness/core/engine/open_code_configurator.hpp"
#include "harness/core/error.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "harness/core/tutor/tutor_manager.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// The documents and environment carry this session ID upper-cased.
const Uuid kSession = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
// The path only appears inside the generated documents, such as the mcp command, so no program
// needs to be present there.
const fs::path kCorvane = "/opt/corvane/bin/corvane";

class OpenCodeConfiguratorTest : public ::testing::Test {
protected:
    OpenCodeConfiguratorTest() {
        // TempHome's harness home is "<root>/wayloft". No Secret Service: the credential lookup
    // falls through at once.
        home.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    }

    // The status text is decoded before the call; nullopt stands for running without any route
    // status.
    std::string document(const std::optional<std::string>& status, WayloftContextProfile profile,
                         bool allowUnknownImages = false) const {
        std::optional<AnyJSON> routeStatus;
        if (status) routeStatus = AnyJSON::decode(*status);
        return configurator.inlineConfig(kSession, kCorvane, routeStatus, profile, allowUnknownImages);
    }
    // This always builds the lean profile; only the first test compares against the full one.
    boost::json::value parsed(const std::optional<std::string>& status, bool allowUnknownImages = false) const {
        return boost::json::parse(document(status, WayloftContextProfile::lean, allowUnknownImages));
    }

    TempHome home;
    // home is declared first, so the configurator is built after TempHome is set up; the callback
    // fixes the API key at "sk-local/1", so stored secrets play no part.
    OpenCodeConfigurator configurator{WayloftPaths(), [] { return std::string("sk-local/1"); }};
};

TEST_F(OpenCodeConfiguratorTest, LeanDocumentWithoutRouteStatusIsCompactAndSortedAtEveryLevel) {
    // The shell entry names the wrapper inside the prepared configuration folder under the harness
    // home.
    const std::string shell = (home.root() / "wayloft/.wayloft/config/opencode/wlft-agent-shell").string();
    const std::string expected =
        R"({"$schema":"https://opencode.ai/config.json","agent":{"title":{"disable":true}},"autoupdate":false,)"
        R"("enabled_providers":["corvane"],"mcp":{"corvane":{"command":["/opt/corvane/bin/corvane","serve","--mcp"],)"
        R"("enabled":true,"type":"local"}},"model":"corvane/corvane-active","permission":{"bash":"ask","edit":"ask",)"
        R"("external_directory":"ask","read":"allow"},"provider":{"corvane":{"models":{"corvane-active":{"limit":)"
        R"({"context":200000,"output":8000},"modalities":{"input":["text"],"output":["text"]},"name":)"
        R"("Corvane Active Route"}},"name":"Corvane","npm":"@ai-sdk/openai-compatible","options":{"apiKey":)"
        R"("sk-local/1","baseURL":"http://127.0.0.1:4000/v1","headers":{"X-Corvane-Client":"wayloft",)"
        R"("X-Corvane-Session-ID":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}}}},"share":"disabled","shell":")" +
        shell +
        R"(","small_model":"corvane/corvane-active","tools":{"corvane_*":false,"corvane_get_session_stats":true,)"
        R"("corvane_list_upstream_models":true,"corvane_proxy_route_set":true,"corvane_proxy_status":true}})";
    // Without a status the defaults show: context 200000, output 8000, port 4000 and text-only
    // modalities.
    EXPECT_EQ(document(std::nullopt, WayloftContextProfile::lean), expected);

    // The full profile differs from the lean one only by leaving out "tools".
    auto full = boost::json::parse(document(std::nullopt, WayloftContextProfile::full)).as_object();
    EXPECT_FALSE(full.contains("tools"));
    auto lean = boost::json::parse(expected).as_object();
    lean.erase("tools");
    EXPECT_EQ(full, lean);
}

TEST_F(OpenCodeConfiguratorTest, LimitsAndModalitiesFromTheRouteStatus) {
    struct Case {
        const char* status;  // nullptr: no route status
        bool allowUnknownImages;
        std::int64_t context, output;
        std::vector<std::string> input, output_modalities;
    };
    const std::vector<std::string> text{"text"}, textImage{"text", "image"};
    // Context is kept when it is a positive integer no larger than 9007199254740991; 0, -5, 1.5, a
    // string, 9007199254740992 and an array all fall back to 200000. Output is kept when it is an
    // integer up to 8000, so 16384 and 0.5 give 8000 while 4096 and 7999 stay as they are.
    const Case cases[] = {
        {R"({"limits":{"context":128000,"output":16384}})", false, 128000, 8000, text, text},
        {R"({"limits":{"context":0,"output":4096}})", false, 200000, 4096, text, text},
        {R"({"limits":{"context":-5,"output":7999}})", false, 200000, 7999, text, text},
        {R"({"limits":{"context":1.5,"output":8000}})", false, 200000, 8000, text, text},
        {R"({"limits":{"context":"128000","output":0.5}})", false, 200000, 8000, text, text},
        {R"({"limits":{"context":9007199254740992}})", false, 200000, 8000, text, text},
        {R"({"limits":{"context":9007199254740991}})", false, 9007199254740991, 8000, text, text},
        {R"({"limits":[128000]})", false, 200000, 8000, text, text},
        {R"({"modalities":{"input":["text","image","image","tool"],"output":["audio",1,"text"]}})", false, 200000,
         8000, textImage, {"audio", "text"}},
        {R"({"modalities":{"input":[],"output":"text"}})", false, 200000, 8000, text, text},
        {R"({"modalities":{"input":"image"}})", false, 200000, 8000, text, text},
        {R"({"modalities":{"input":["text"],"image_support":"supported"}})", false, 200000, 8000, textImage, text},
        {R"({"modalities":{"input":["image","text"],"image_support":"supported"}})", false, 200000, 8000,
         {"image", "text"}, text},
        {R"({"modalities":{"image_support":"unknown"}})", false, 200000, 8000, text, text},
        {R"({"modalities":{"image_support":"unknown"}})", true, 200000, 8000, textImage, text},
        {R"({"modalities":{"image_support":"unsupported"}})", true, 200000, 8000, text, text},
        {R"({"modalities":{"image_support":true}})", true, 200000, 8000, textImage, text},
        {R"({"modalities":"all"})", true, 200000, 8000, textImage, text},
        {nullptr, true, 200000, 8000, textImage, text},
    };
    for (const auto& c : cases) {
        // The marker tells apart the two cases that share the "unknown" status.
        SCOPED_TRACE(std::string(c.status ? c.status : "no status") + (c.allowUnknownImages ? " +unknown" : ""));
        std::optional<std::string> status;
        if (c.status) status = c.status;
        const auto model = parsed(status, c.allowUnknownImages).at_pointer("/provider/corvane/models/corvane-active");
        EXPECT_EQ(model.at_pointer("/limit/context"), boost::json::value(c.context));
        EXPECT_EQ(model.at_pointer("/limit/output"), boost::json::value(c.output));
        // The expected lists become JSON arrays, so both order and contents must match.
        boost::json::array input, output;
        for (const auto& m : c.input) input.emplace_back(m);
        for (const auto& m : c.output_modalities) output.emplace_back(m);
        EXPECT_EQ(model.at_pointer("/modalities/input"), boost::json::value(input));
        EXPECT_EQ(model.at_pointer("/modalities/output"), boost::json::value(output));
    }
}

// The port is taken only as an integer within the port range; a string, 70000, 4100.5 or no port
// at all falls back to 4000.
TEST_F(OpenCodeConfiguratorTest, BaseURLFollowsTheRoutePort) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {R"({"port":4100})", "http://127.0.0.1:4100/v1"},
        {R"({"port":"4100"})", "http://127.0.0.1:4000/v1"},
        {R"({"port":70000})", "http://127.0.0.1:4000/v1"},
        {R"({"port":4100.5})", "http://127.0.0.1:4000/v1"},
        {R"({"reachable":true})", "http://127.0.0.1:4000/v1"},
        {std::nullopt, "http://127.0.0.1:4000/v1"},
    };
    for (const auto& [status, url] : cases) {
        SCOPED_TRACE(status.value_or("no status"));
        EXPECT_EQ(parsed(status).at_pointer("/provider/corvane/options/baseURL"), boost::json::value(url));
    }
}

// This configurator has no credential callback, so it does the real lookup, with the secrets
// folder pointed at a folder that does not exist yet.
TEST_F(OpenCodeConfiguratorTest, WithoutAnyCredentialTheEnginePlaceholderIsSent) {
    home.setEnv("CORVANE_SECRETS_DIR", (home.root() / "no-secrets").string());
    OpenCodeConfigurator defaults{WayloftPaths()};
    auto document = boost::json::parse(defaults.inlineConfig(kSession, kCorvane, std::nullopt,
                                                              WayloftContextProfile::lean, false));
    // With no secrets file and no Secret Service, the placeholder "corvane-local" is sent.
    EXPECT_EQ(document.at_pointer("/provider/corvane/options/apiKey"), boost::json::value("corvane-local"));

    // The same configurator then finds the key, so the lookup runs on each call and is not done
    // once at construction.
    writeRaw(home.root() / "no-secrets" / "secrets.json", R"({"LITELLM_MASTER_KEY":"sk-found"})");
    document = boost::json::parse(defaults.inlineConfig(kSession, kCorvane, std::nullopt, WayloftContextProfile::lean,
                                                         false));
    EXPECT_EQ(document.at_pointer("/provider/corvane/options/apiKey"), boost::json::value("sk-found"));
}

TEST_F(OpenCodeConfiguratorTest, EnvironmentWithoutXDGVariablesAndWithTutorOff) {
    // When the tutor is off, the stale tutor header is removed, while a route JSON from the caller
    // passes through untouched because no status is given.
    const Environment base{{"PATH", "/usr/bin"}, {"WLFT_TUTOR_HEADER", "stale"}, {"WLFT_LAUNCH_ROUTE_JSON", "old"}};
    const auto root = home.root() / "wayloft/.wayloft";

    auto launch = configurator.makeEnvironment(base, kSession, kCorvane, std::nullopt);
    const auto& environment = launch.environment;
    EXPECT_EQ(launch.sessionID, kSession);
    EXPECT_FALSE(environment.contains("WLFT_TUTOR_HEADER"));
    EXPECT_EQ(environment.at("PATH"), "/usr/bin");
    EXPECT_EQ(environment.at("WLFT_LAUNCH_ROUTE_JSON"), "old");
    EXPECT_EQ(environment.at("XDG_CONFIG_HOME"), (root / "config").string());
    EXPECT_EQ(environment.at("XDG_DATA_HOME"), (root / "data").string());
    EXPECT_EQ(environment.at("XDG_CACHE_HOME"), (root / "cache").string());
    EXPECT_EQ(environment.at("OPENCODE_CONFIG_DIR"), (root / "config/opencode").string());
    EXPECT_EQ(environment.at("OPENCODE_DISABLE_AUTOUPDATE"), "1");
    EXPECT_EQ(environment.at("OPENCODE_DISABLE_MODELS_FETCH"), "1");
    EXPECT_EQ(environment.at("WLFT_SESSION_ID"), "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    // No XDG variable is set in base, so the JSON is {} and all three originals are empty strings.
    EXPECT_EQ(environment.at("WLFT_ORIGINAL_XDG_JSON"), "{}");
    for (const char* name : {"WLFT_ORIGINAL_XDG_CONFIG_HOME", "WLFT_ORIGINAL_XDG_DATA_HOME", "WLFT_ORIGINAL_XDG_CACHE_HOME"})
        EXPECT_EQ(environment.at(name), "") << name;
    EXPECT_EQ(environment.at("OPENCODE_CONFIG_CONTENT"), document(std::nullopt, WayloftContextProfile::lean));
    // The count is 3 base entries, minus the removed tutor header, plus 12 added: the three XDG
    // paths, the config folder, the two disable flags, the session ID, the XDG JSON, the three
    // originals and the config content, for 14 in all.
    EXPECT_EQ(environment.size(), base.size() - 1 + 12);
}

TEST_F(OpenCodeConfiguratorTest, EnvironmentRemembersXDGAndCarriesTheRouteAndTutor) {
    // Saving an enabled tutor configuration turns the tutor on for makeEnvironment.
    WayloftTutorManager(WayloftPaths()).save(WayloftTutorConfiguration{}.enabling({}));
    // XDG_CACHE_HOME is set but empty: the JSON keeps it as "" and leaves out the unset
    // XDG_DATA_HOME, while both single variables read "".
    const Environment base{{"XDG_CONFIG_HOME", "/u/config"}, {"XDG_CACHE_HOME", ""}};
    const auto status = AnyJSON::decode(R"({"port":4000,"limits":{"context":128000.0},"provider":"p/x"})");

    auto environment = configurator.makeEnvironment(base, kSession, kCorvane, status).environment;
    EXPECT_EQ(environment.at("WLFT_TUTOR_HEADER"), *WayloftTutorManager(WayloftPaths()).requestHeaderValue());
    EXPECT_EQ(boost::json::parse(environment.at("WLFT_ORIGINAL_XDG_JSON")),
              boost::json::parse(R"({"XDG_CONFIG_HOME":"/u/config","XDG_CACHE_HOME":""})"));
    EXPECT_EQ(environment.at("WLFT_ORIGINAL_XDG_CONFIG_HOME"), "/u/config");
    EXPECT_EQ(environment.at("WLFT_ORIGINAL_XDG_DATA_HOME"), "");
    EXPECT_EQ(environment.at("WLFT_ORIGINAL_XDG_CACHE_HOME"), "");
    // The route JSON is written again with its keys sorted, and 128000.0 becomes 128000.
    EXPECT_EQ(environment.at("WLFT_LAUNCH_ROUTE_JSON"),
              R"({"limits":{"context":128000},"port":4000,"provider":"p/x"})");

    // An unreadable tutor configuration makes the launch environment throw instead of dropping the
    // tutor.
    writeRaw(WayloftPaths().tutorConfiguration(), "{not json");
    EXPECT_THROW(configurator.makeEnvironment(base, kSession, kCorvane, status), WayloftError);
}

TEST_F(OpenCodeConfiguratorTest, PreparedFolderHoldsThePackAndAWrapperThatRestoresTheUsersXDG) {
    // The resource bundle is taken from the source tree next to the test directory.
    const auto bundle = ResourceBundle::find(
        {fs::path(WAYLOFT_TEST_DIR) / ".." / ".." / "src" / "harness" / "resources"});
    configurator.prepareConfigDirectory(std::nullopt, &bundle);
    const fs::path wrapper = home.root() / "wayloft/.wayloft/config/opencode/wlft-agent-shell";
    EXPECT_TRUE(fs::exists(wrapper.parent_path() / "commands" / "route.md"));
    EXPECT_TRUE(fs::exists(wrapper.parent_path() / "plugins" / "wayloft-cockpit.js"));
    const std::string text = readAll(wrapper);
    EXPECT_EQ(text, OpenCodeConfigurator::shellWrapper);
    // Eight newlines and no trailing newline make nine lines, written exactly as shellWrapper.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
    EXPECT_NE(text.back(), '\n');
    // Mode 0700 lets only the owner run the wrapper.
    EXPECT_EQ(fileMode(wrapper), 0700u);

    if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "/bin/zsh is not installed (scripts/setup installs it)";
    corvane::testing::ProcessOptions options;
    // The redirected XDG values stand as the engine sets them; the originals give config as
    // "/mine", data as set but empty, and cache as unset.
    options.environment = {{"XDG_CONFIG_HOME", "/redirected/config"},     {"XDG_DATA_HOME", "/redirected/data"},
                           {"XDG_CACHE_HOME", "/redirected/cache"},       {"WLFT_ORIGINAL_XDG_CONFIG_HOME", "/mine"},
                           {"WLFT_ORIGINAL_XDG_DATA_HOME", ""},           {"WLFT_ORIGINAL_XDG_CACHE_HOME", std::nullopt}};
    // After -c and the script, "zsh" becomes $0 and "one arg" becomes $1.
    auto result = corvane::testing::runProcess(
        wrapper, {"-c", R"(print -r -- "${XDG_CONFIG_HOME-unset}|${XDG_DATA_HOME-unset}|${XDG_CACHE_HOME-unset}|$#|$1")",
                  "zsh", "one arg"},
        options);
    EXPECT_EQ(result.status, 0) << result.err;
    // Config is restored to "/mine", data and cache end up unset because an empty or missing
    // original leaves them unset, and the one argument arrives whole despite its space.
    EXPECT_EQ(result.out, "/mine|unset|unset|1|one arg\n");
}

}  // namespace
}  // namespace wayloft
