/*
 * Tests AgentAdapterLaunchPlan::make, which turns launch settings, a credential, a runtime layout,
 * an inherited environment and a home folder into an executable, an argument list and a closed
 * environment, and writes a private profile folder holding a plug-in and a shell wrapper. The
 * fixture installs a stub engine script before each test because make throws when the engine is
 * absent or not executable. Most checks parse the JSON configuration back out of the
 * OPENCODE_CONFIG_CONTENT variable. The last tests run the wrapper and the engine as child
 * processes with exactly the plan's environment to see what they observe.
 */
#include "core/agent_runtime/agent_adapter_launch_plan.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <sys/stat.h>

#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/platform/child_process.hpp"
#include "core/records/request_attribution.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Contains '/' and '+' so the slash escaping in the configuration text is exercised and the value
// must still round-trip unchanged as apiKey.
constexpr const char* credential = "cvnlocal_test-credential/with+slash";

class AgentAdapterLaunchPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = tempHome.root() / "home";
        layout = ManagedAgentRuntimeLayout::standard(home);
        installEngine("#!/bin/sh\nexit 0\n");
    }
    // The default owner_all leaves the stub executable; tests pass read and write only to make an
    // engine that exists but cannot run.
    void installEngine(const std::string& text, fs::perms perms = fs::perms::owner_all) {
        testing::writeRaw(layout.engineExecutable(), text);
        fs::permissions(layout.engineExecutable(), perms);
    }
    // Defaults to empty settings and an empty inherited environment.
    AgentAdapterLaunchPlan make(const AgentLaunchSettings& settings = {}, const EnvironmentMap& inherited = {}) {
        return AgentAdapterLaunchPlan::make(settings, credential, layout, inherited, home);
    }
    boost::json::object configOf(const AgentAdapterLaunchPlan& plan) {
        return json::parse(plan.environment.at("OPENCODE_CONFIG_CONTENT")).as_object();
    }
    boost::json::object activeModelOf(const AgentLaunchSettings& settings) {
        const auto config = configOf(make(settings));
        return config.at("provider").at("corvane").at("models").at("corvane-active").as_object();
    }

    testing::TempHome tempHome;
    fs::path home;
    ManagedAgentRuntimeLayout layout;
};

// Builds settings whose model has id "m" and only the given limits and modality lists; nullopt
// leaves a field absent so the defaults apply.
AgentLaunchSettings withMetadata(std::optional<std::int64_t> context, std::optional<std::int64_t> output,
                                 std::optional<std::vector<std::string>> input = std::nullopt,
                                 std::optional<std::vector<std::string>> outputModalities = std::nullopt) {
    AgentLaunchSettings settings;
    UpstreamModel model = UpstreamModel::idOnly("m");
    model.contextLength = context;
    model.maximumOutputTokens = output;
    model.inputModalities = std::move(input);
    model.outputModalities = std::move(outputModalities);
    settings.modelMetadata = model;
    return settings;
}

// Defaults are 200000 context and 8000 output; zero or negative values become 1; output is capped
// at 8000 (32000 gives 8000) while context is not capped. Modality entries are matched
// case-sensitively: "file" and "TEXT" are dropped, pdf, audio and image are kept in order with
// repeats, and a list left empty falls back to ["text"].
TEST_F(AgentAdapterLaunchPlanTest, LimitsAndModalitiesFollowTheMetadata) {
    using List = std::optional<std::vector<std::string>>;
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        AgentLaunchSettings settings;
        std::int64_t context, output;
        const char* input;
        const char* outputs;
    } cases[] = {
        {"no metadata", AgentLaunchSettings{}, 200000, 8000, R"(["text"])", R"(["text"])"},
        {"metadata without numbers or lists", withMetadata({}, {}), 200000, 8000, R"(["text"])", R"(["text"])"},
        {"zero context", withMetadata(0, 100), 1, 100, R"(["text"])", R"(["text"])"},
        {"negative context", withMetadata(-5, {}), 1, 8000, R"(["text"])", R"(["text"])"},
        {"large output capped", withMetadata(131072, 32000), 131072, 8000, R"(["text"])", R"(["text"])"},
        {"zero output", withMetadata({}, 0), 200000, 1, R"(["text"])", R"(["text"])"},
        {"extreme numbers", withMetadata(huge, -huge - 1), huge, 1, R"(["text"])", R"(["text"])"},
        {"known modalities kept with repeats", withMetadata({}, {}, List{{"image", "text", "image"}}), 200000, 8000,
         R"(["image","text","image"])", R"(["text"])"},
        {"case matters", withMetadata({}, {}, List{{"TEXT"}}, List{{"file"}}), 200000, 8000, R"(["text"])",
         R"(["text"])"},
        {"unknown dropped", withMetadata({}, {}, List{{"file", "pdf", "audio"}}, List{std::vector<std::string>{}}), 200000, 8000,
         R"(["pdf","audio"])", R"(["text"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = activeModelOf(c.settings);
        EXPECT_EQ(model.at("limit").at("context"), c.context);
        // The maximum int64 must stay a signed integer, not turn into a double or an unsigned
        // value.
        EXPECT_TRUE(model.at("limit").at("context").is_int64());
        EXPECT_EQ(model.at("limit").at("output"), c.output);
        EXPECT_EQ(model.at("modalities").at("input"), json::parse(c.input));
        EXPECT_EQ(model.at("modalities").at("output"), json::parse(c.outputs));
    }
}

// Every member's keys in byte order, at every depth.
void expectSortedAtEveryDepth(const boost::json::value& value) {
    // Strict less-than also fails on duplicate keys; arrays are walked so objects inside them are
    // checked too.
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& member : value.as_object()) {
            const std::string key(member.key());
            if (!first) {
                EXPECT_LT(previous, key);
            }
            previous = key;
            first = false;
            expectSortedAtEveryDepth(member.value());
        }
    } else if (value.is_array()) {
        for (const auto& element : value.as_array()) expectSortedAtEveryDepth(element);
    }
}

// The raw text must hold no whitespace outside strings, must write every '/' as "\/", and must
// keep object keys in byte order at every depth.
TEST_F(AgentAdapterLaunchPlanTest, ConfigurationIsCompactSortedAndEscapesSlashes) {
    AgentLaunchSettings settings;
    settings.port = 4000;
    const auto plan = make(settings);
    const std::string& text = plan.environment.at("OPENCODE_CONFIG_CONTENT");

    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skipping the escaped character stops an escaped quote from ending the string
                // early.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') inString = true;
        EXPECT_TRUE(c != ' ' && c != '\n' && c != '\t' && c != '\r') << "at " << i << ": " << text;
    }
    // at - 1 is always in range because the text starts with '{', never with '/'.
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1))
        EXPECT_EQ(text[at - 1], '\\') << text.substr(0, at + 1);
    expectSortedAtEveryDepth(json::parse(text));

    const std::string profile = (home / ".corvane" / "ziroz-adava").string();
    const auto expected = json::parse(R"({
        "$schema": "https://opencode.ai/config.json",
        "agent": {"title": {"disable": true}},
        "autoupdate": false,
        "enabled_providers": ["corvane"],
        "model": "corvane/corvane-active",
        "permission": {"bash": "ask", "edit": "ask", "external_directory": "ask", "read": "allow", "task": "deny"},
        "plugin": ["file://)" + profile + R"(/attribution.mjs"],
        "provider": {"corvane": {
            "models": {"corvane-active": {
                "limit": {"context": 200000, "output": 8000},
                "modalities": {"input": ["text"], "output": ["text"]},
                "name": "Corvane Active Route"}},
            "name": "Corvane",
            "npm": "@ai-sdk/openai-compatible",
            "options": {"apiKey": "cvnlocal_test-credential/with+slash", "baseURL": "http://127.0.0.1:4000/v1"}}},
        "share": "disabled",
        "shell": ")" + profile + R"(/agent-shell",
        "small_model": "corvane/corvane-active"})");
    EXPECT_EQ(json::parse(text), expected);
    // Exactly eleven top-level keys, so no extra setting slips in beside the expected ones.
    EXPECT_EQ(json::parse(text).as_object().size(), 11u);
}

// Of the inherited variables only LC_ALL, TMPDIR and DEVELOPER_DIR are copied; PATH, HOME, SHELL,
// USER, an empty LANG and the engine and CLI overrides are not. The caller's XDG values are
// instead recorded in the CV_AGENT_ORIGINAL variables, empty when unset or empty, while the XDG
// variables themselves point into the profile.
TEST_F(AgentAdapterLaunchPlanTest, ArgumentsAndTheClosedEnvironment) {
    const EnvironmentMap inherited{
        {"XDG_DATA_HOME", "/u/data"}, {"XDG_CACHE_HOME", ""},      {"LANG", ""},
        {"LC_ALL", "C.UTF-8"},        {"TMPDIR", "/tmp/u"},       {"DEVELOPER_DIR", "/Applications/Xcode.app"},
        {"SHELL", "/bin/bash"},       {"USER", "someone"},        {"PATH", "/usr/local/bin:/usr/bin"},
        {"HOME", "/elsewhere"},       {"OPENCODE_CONFIG", "/x"},  {"CORVANE_CLI_PATH", "/y"},
    };
    const auto plan = make({}, inherited);
    const fs::path root = home / ".corvane" / "runtime-opencode";
    const fs::path profile = home / ".corvane" / "ziroz-adava";
    EXPECT_EQ(plan.executable, root / "opencode");
    EXPECT_EQ(plan.arguments,
              (std::vector<std::string>{(root / "opencode").string(), "acp", "--hostname", "127.0.0.1"}));

    EnvironmentMap expected{
        {"PATH", root.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (profile / "config").string()},
        {"XDG_DATA_HOME", (profile / "data").string()},
        {"XDG_CACHE_HOME", (profile / "cache").string()},
        {"XDG_STATE_HOME", (profile / "state").string()},
        {"OPENCODE_CONFIG_DIR", (profile / "config" / "opencode").string()},
        {"OPENCODE_CONFIG_CONTENT", plan.environment.at("OPENCODE_CONFIG_CONTENT")},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
        {"CORVANE_AGENT_PROFILE", profile.string()},
        {"CV_AGENT_ORIGINAL_XDG_CONFIG_HOME", ""},
        {"CV_AGENT_ORIGINAL_XDG_DATA_HOME", "/u/data"},
        {"CV_AGENT_ORIGINAL_XDG_CACHE_HOME", ""},
        {"CV_AGENT_ORIGINAL_XDG_STATE_HOME", ""},
        {"LC_ALL", "C.UTF-8"},
        {"TMPDIR", "/tmp/u"},
        {"DEVELOPER_DIR", "/Applications/Xcode.app"},
    };
    EXPECT_EQ(plan.environment, expected);
    EXPECT_EQ(configOf(plan).at("provider").at("corvane").at("options").at("apiKey"), credential);
    // Nothing inherited: the same four fixed originals, no copied variables.
    EXPECT_EQ(make().environment.size(), 16u);
}

// Round 0 has an engine without execute permission, round 1 has none at all; both give the same
// error, and the profile folder must not be created before the engine is checked.
TEST_F(AgentAdapterLaunchPlanTest, AMissingEngineWritesNothing) {
    const fs::path profile = layout.configDirectory;
    const std::string message = "Managed OpenCode is missing at " + (home / ".corvane/runtime-opencode/opencode").string() +
                                ". Install Corvane Agent support.";
    installEngine("#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "not executable" : "absent");
        try {
            make();
            ADD_FAILURE() << "no error";
        } catch (const AgentAdapterLaunchError& error) {
            EXPECT_EQ(error.kind(), AgentAdapterLaunchError::Kind::engineMissing);
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_FALSE(fs::exists(profile));
        fs::remove(layout.engineExecutable());
    }
    // A folder named like the engine is no engine.
    fs::create_directories(layout.engineExecutable());
    EXPECT_THROW(make(), AgentAdapterLaunchError);
    EXPECT_FALSE(fs::exists(profile));
}

// A file where the profile folder goes, and later a folder where the plug-in file goes, both stop
// make with an error.
TEST_F(AgentAdapterLaunchPlanTest, AnUnusableProfileIsConfigUnavailable) {
    const fs::path profile = layout.configDirectory;
    testing::writeRaw(profile, "a file where the profile goes");
    try {
        make();
        ADD_FAILURE() << "no error";
    } catch (const AgentAdapterLaunchError& error) {
        EXPECT_EQ(error.kind(), AgentAdapterLaunchError::Kind::configUnavailable);
        EXPECT_EQ(std::string(error.what()), "Could not prepare the Xcode agent configuration at " + profile.string() + ".");
    }
    // A profile folder holding a folder where the plug-in goes.
    fs::remove(profile);
    fs::create_directories(profile / "attribution.mjs" / "x");
    EXPECT_THROW(make(), AgentAdapterLaunchError);
}

// The folder is 0700, the plug-in 0600 and the wrapper 0700. A second make overwrites stale
// content and puts the wrapper back to 0700 after it was opened to 0777.
TEST_F(AgentAdapterLaunchPlanTest, ProfileFilesArePrivateAndRewrittenEachTime) {
    make();
    const fs::path profile = layout.configDirectory;
    const fs::path plugin = profile / "attribution.mjs";
    const fs::path shell = profile / "agent-shell";
    EXPECT_EQ(testing::fileMode(profile), 0700u);
    EXPECT_EQ(testing::fileMode(plugin), 0600u);
    EXPECT_EQ(testing::fileMode(shell), 0700u);
    const std::string shellText = testing::readAll(shell);
    EXPECT_EQ(shellText, AgentAdapterLaunchPlan::shellWrapper);
    // Nine lines with a zsh shebang and no final newline, matching the shellWrapper constant byte
    // for byte.
    EXPECT_EQ(testing::lines(shellText).size(), 9u);
    EXPECT_EQ(shellText.rfind("#!/bin/zsh\n", 0), 0u);
    EXPECT_NE(shellText.back(), '\n');
    EXPECT_EQ(testing::readAll(plugin), AgentAdapterLaunchPlan::attributionPlugin);
    EXPECT_NE(AgentAdapterLaunchPlan::attributionPlugin.back(), '\n');

    testing::writeRaw(plugin, "stale");
    fs::permissions(shell, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    testing::writeRaw(shell, "stale");
    make();
    EXPECT_EQ(testing::readAll(plugin), AgentAdapterLaunchPlan::attributionPlugin);
    EXPECT_EQ(testing::readAll(shell), AgentAdapterLaunchPlan::shellWrapper);
    EXPECT_EQ(testing::fileMode(shell), 0700u);
    // Only the two files: no temporary file is left behind.
    EXPECT_EQ(testing::namesIn(profile), (std::vector<std::string>{"agent-shell", "attribution.mjs"}));
}

// Only the plug-in entry is a file URL: non-ASCII letters are encoded as UTF-8 bytes, a space as
// %20 and '%' as %25, while ';', '@' and ':' stay. The shell path and profile variable stay plain
// paths.
TEST_F(AgentAdapterLaunchPlanTest, AHomeWithSpacesAndLettersGivesAnEncodedPluginURL) {
    home = tempHome.root() / "Ünïcode home" / "a%b";
    layout = ManagedAgentRuntimeLayout::standard(home);
    installEngine("#!/bin/sh\n");
    const auto plan = make();
    const auto config = configOf(plan);
    const std::string encodedRoot = fileURLText(tempHome.root()).substr(7);
    EXPECT_EQ(std::string(config.at("plugin").as_array().at(0).as_string()),
              "file://" + encodedRoot + "/%C3%9Cn%C3%AFcode%20home/a%25b/.corvane/ziroz-adava/attribution.mjs");
    EXPECT_EQ(std::string(config.at("shell").as_string()), (home / ".corvane/ziroz-adava/agent-shell").string());
    EXPECT_EQ(plan.environment.at("CORVANE_AGENT_PROFILE"), (home / ".corvane/ziroz-adava").string());
    EXPECT_TRUE(fs::exists(home / ".corvane/ziroz-adava/agent-shell"));
    EXPECT_EQ(fileURLText("/a b/c;d@e:f/é"), "file:///a%20b/c;d@e:f/%C3%A9");
}

// The engine plug-in's session key for "abc", as the proxy must accept it.
TEST(AgentAttributionTest, ThePluginSessionKeyIsAnAcceptedSessionID) {
    // The first 32 hex digits of the digest are grouped 8-4-4-4-12 like a UUID; validated accepts
    // that form and, with no role given, reports "lead".
    const std::string hex = sha256Hex("corvane-xcode:abc").substr(0, 32);
    const std::string key = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                            hex.substr(16, 4) + "-" + hex.substr(20, 12);
    const auto attribution = RequestAttribution::validated(std::string("ziroz-adava"), key, std::nullopt);
    ASSERT_TRUE(attribution.has_value());
    EXPECT_EQ(attribution->client, "ziroz-adava");
    EXPECT_EQ(attribution->sessionID, key);
    EXPECT_EQ(attribution->role, "lead");
}

// Emplacing an empty environment list means the child gets only the entries passed in, nothing
// from the test process; output and errors are combined, with a 30-second limit.
child_process::Result runWithEnvironment(const fs::path& program, const std::vector<std::string>& arguments,
                                         const EnvironmentMap& environment) {
    child_process::Request request;
    request.executable = program;
    request.arguments = arguments;
    request.environment.emplace();
    for (const auto& [name, value] : environment) request.environment->push_back(name + "=" + value);
    request.output = child_process::Output::combined;
    request.input = child_process::Input::none;
    request.timeout = std::chrono::seconds(30);
    return child_process::run(request);
}

// The wrapper unsets an XDG variable whose recorded original is empty and restores one whose
// original is set, so commands see the user's folders rather than the profile's.
TEST_F(AgentAdapterLaunchPlanTest, TheShellWrapperGivesCommandsTheUsersDirectoriesBack) {
    auto plan = make({}, {{"XDG_DATA_HOME", "/u/data"}});
    const fs::path shell = layout.configDirectory / "agent-shell";
    const std::string show = R"(printf "%s|%s|%s|%s" "${XDG_CONFIG_HOME-unset}" "${XDG_DATA_HOME-unset}" )"
                             R"("${XDG_STATE_HOME-unset}" "${CV_AGENT_ORIGINAL_XDG_DATA_HOME-unset}")";
    auto ran = runWithEnvironment(shell, {"-c", show}, plan.environment);
    ASSERT_TRUE(ran.succeeded()) << ran.output;
    EXPECT_EQ(ran.output, "unset|/u/data|unset|/u/data");

    plan.environment["CV_AGENT_ORIGINAL_XDG_CONFIG_HOME"] = "/x";
    ran = runWithEnvironment(shell, {"-c", show}, plan.environment);
    EXPECT_EQ(ran.output, "/x|/u/data|unset|/u/data");

    // Under -c the first extra argument ("z") becomes $0, so "$@" holds only "a b" and "c", with
    // the space kept.
    ran = runWithEnvironment(shell, {"-c", R"(printf "[%s]" "$@")", "z", "a b", "c"}, plan.environment);
    EXPECT_EQ(ran.output, "[a b][c]");
    ran = runWithEnvironment(shell, {"-c", "exit 7"}, plan.environment);
    // The command's exit status passes through the wrapper unchanged.
    EXPECT_EQ(ran.exitStatus, 7);
}

TEST_F(AgentAdapterLaunchPlanTest, TheEngineSeesExactlyThePlansEnvironment) {
    const fs::path seen = tempHome.root() / "seen";
    // /proc/<pid>/environ is the block the engine was started with, before the shell adds anything.
    installEngine("#!/bin/sh\ncat /proc/$$/environ > '" + seen.string() + "/environ'\nprintf '%s\\n' \"$@\" > '" +
                  seen.string() + "/arguments'\n");
    fs::create_directories(seen);
    // LANG and SHELL are not copied into the plan, so the engine must not see them either.
    const auto plan = make({}, {{"LANG", "C.UTF-8"}, {"SHELL", "/bin/bash"}});
    // The first argument is the executable path itself, so only the rest are passed.
    const std::vector<std::string> rest(plan.arguments.begin() + 1, plan.arguments.end());
    const auto ran = runWithEnvironment(plan.executable, rest, plan.environment);
    ASSERT_TRUE(ran.succeeded()) << ran.output;

    EnvironmentMap received;
    const std::string block = testing::readAll(seen / "environ");
    // Entries are NUL-separated; a failed emplace flags a name that appears twice.
    for (std::size_t start = 0; start < block.size();) {
        const auto end = block.find('\0', start);
        const std::string entry = block.substr(start, end - start);
        const auto equals = entry.find('=');
        EXPECT_TRUE(received.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second) << entry;
        start = end == std::string::npos ? block.size() : end + 1;
    }
    EXPECT_EQ(received, plan.environment);
    EXPECT_EQ(testing::readAll(seen / "arguments"), "acp\n--hostname\n127.0.0.1\n");
}

}  // namespace
}  // namespace corvane
