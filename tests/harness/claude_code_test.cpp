// Claude Code integration: the executable lookup, its environment, and the hook handler over a
// real continuity store.
#include "continuity_fixture.hpp"
#include "harness/core/claude/claude_code.hpp"
#include "harness/core/error.hpp"

#include <boost/json/serialize.hpp>

namespace wayloft::testing {
namespace {

using corvane::testing::writeRaw;

// Writes a tiny shell script, then replaces its permissions outright. It gets owner_all, or only
// owner read and write so that it exists but cannot run.
void writeExecutable(const fs::path& path, bool executable = true) {
    writeRaw(path, "#!/bin/sh\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

class ClaudeCodeTest : public ContinuityFixture {};

// Folder a holds a non-executable claude, c holds a directory named claude, and b holds the usable
// one. PATH lookup must skip empty entries and both unusable candidates. It returns the normalised
// path, so "a/../b" yields b/claude.
TEST_F(ClaudeCodeTest, ExecutableLookup) {
    const fs::path a = temp.root() / "a", b = temp.root() / "b", folder = temp.root() / "c";
    writeExecutable(a / "claude", false);
    writeExecutable(b / "claude");
    fs::create_directories(folder / "claude");
    const std::string notFound = "Claude Code was not found. Install claude or set WLFT_CLAUDE_PATH.";
    struct Case {
        Environment environment;
        std::optional<fs::path> found;
    };
    // A set WLFT_CLAUDE_PATH replaces PATH entirely. A non-executable file, a directory or even an
    // empty value gives not-found instead of falling back to b. PATH of "::" and an empty
    // environment also fail.
    const std::vector<Case> cases{
        {{{"PATH", ":" + a.string() + "::" + folder.string() + ":" + b.string() + ":"}}, b / "claude"},
        {{{"PATH", a.string() + "/../b"}}, b / "claude"},
        {{{"WLFT_CLAUDE_PATH", (b / "claude").string()}, {"PATH", a.string()}}, b / "claude"},
        // The override is the only candidate, even when unusable.
        {{{"WLFT_CLAUDE_PATH", (a / "claude").string()}, {"PATH", b.string()}}, std::nullopt},
        {{{"WLFT_CLAUDE_PATH", (folder / "claude").string()}, {"PATH", b.string()}}, std::nullopt},
        {{{"WLFT_CLAUDE_PATH", ""}, {"PATH", b.string()}}, std::nullopt},
        {{{"PATH", "::"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        // Labels each case by the value of its first environment entry, or by an empty string when
        // there is none.
        SCOPED_TRACE(testCase.environment.begin() == testCase.environment.end() ? "" : testCase.environment.begin()->second);
        if (testCase.found) {
            EXPECT_EQ(WayloftClaudeCode::executable(testCase.environment), *testCase.found);
        } else {
            // The inner handler checks the message and then rethrows, so EXPECT_THROW still sees a
            // WayloftError.
            EXPECT_THROW(
                {
                    try {
                        WayloftClaudeCode::executable(testCase.environment);
                    } catch (const WayloftError& error) {
                        EXPECT_EQ(error.message(), notFound);
                        throw;
                    }
                },
                WayloftError);
        }
    }
}

TEST_F(ClaudeCodeTest, EnvironmentAndHookCommand) {
    const Uuid id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const Environment base{{"ANTHROPIC_API_KEY", ""},        {"CLAUDE_CODE_OAUTH_TOKEN", "t"},
                           {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_USE_VERTEX", "1"},
                           {"CLAUDE_CODE_USE_FOUNDRY", "1"}, {"KEEP", "x=y"},
                           {"ANTHROPIC_MODEL", "other"}};
    // The API key, the OAuth token and the three provider switches are dropped. KEEP survives with
    // its "=" intact. ANTHROPIC_MODEL and every default model are forced to corvane-active, and
    // the base URL is built from the port on 127.0.0.1. The headers carry the session id
    // upper-case.
    EXPECT_EQ(WayloftClaudeCode::environment(base, id, 4100, "secret"),
              (Environment{
                  {"KEEP", "x=y"},
                  {"ANTHROPIC_AUTH_TOKEN", "secret"},
                  {"ANTHROPIC_BASE_URL", "http://127.0.0.1:4100"},
                  {"ANTHROPIC_MODEL", "corvane-active"},
                  {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "corvane-active"},
                  {"ANTHROPIC_DEFAULT_SONNET_MODEL", "corvane-active"},
                  {"ANTHROPIC_DEFAULT_OPUS_MODEL", "corvane-active"},
                  {"ANTHROPIC_CUSTOM_HEADERS",
                   "X-Corvane-Client: wayloft\nX-Corvane-Session-ID: 0F8FAD5B-D9CB-469F-A165-70867728950E"},
                  {"WLFT_HARNESS", "claude-code"},
              }));
    // The path is single-quoted for the shell. An embedded quote becomes '\'', which closes the
    // quote, adds an escaped quote and reopens it.
    EXPECT_EQ(WayloftClaudeCode::hookCommand("/opt/wlft"), "'/opt/wlft' claude-hook");
    EXPECT_EQ(WayloftClaudeCode::hookCommand("/it's/wlft"), "'/it'\\''s/wlft' claude-hook");
}

TEST_F(ClaudeCodeTest, HookIgnoresWhatItDoesNotActOn) {
    const fs::path repository = makeRepository("repo");
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string cwd = repository.string();
    // Each of these parses but is ignored with an empty answer: an array, an empty object, a
    // sub-agent call (agent_id set), a non-UUID session, a non-string cwd, and an event the
    // handler does not act on.
    for (const std::string& input : {
             std::string("[]"),
             std::string("{}"),
             R"({"agent_id":"a","session_id":")" + id + R"(","cwd":")" + cwd + R"(","hook_event_name":"Stop"})",
             R"({"session_id":"not-a-uuid","cwd":")" + cwd + R"(","hook_event_name":"Stop"})",
             R"({"session_id":")" + id + R"(","cwd":7,"hook_event_name":"Stop"})",
             R"({"session_id":")" + id + R"(","cwd":")" + cwd + R"(","hook_event_name":"Notification"})",
         }) {
        EXPECT_TRUE(WayloftClaudeCode::hook(input, paths()).empty()) << input;
    }
    EXPECT_FALSE(fs::exists(paths().root() / "continuity")) << "the store is never touched";
    // Input that is not valid JSON, a top-level string, number or null, and 300 levels of nesting
    // all throw instead of being ignored.
    for (const std::string& input : {std::string("\"text\""), std::string("7"), std::string("null"), std::string("{"),
                                     std::string(300, '[')})
        EXPECT_THROW(WayloftClaudeCode::hook(input, paths()), std::exception) << input;
}

TEST_F(ClaudeCodeTest, HookEntersRecordsAndBriefs) {
    const fs::path repository = makeRepository("repo");
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const Uuid session = *Uuid::parse(id);
    // Builds a hook payload for this repository and session, with extra appended as raw JSON
    // members before the closing brace.
    auto call = [&](const std::string& event, const std::string& extra = "") {
        return WayloftClaudeCode::hook(R"({"session_id":")" + id + R"(","cwd":")" + repository.string() +
                                           R"(","hook_event_name":")" + event + "\"" + extra + "}",
                                       paths());
    };
    auto start = call("SessionStart", R"(,"source":"startup")");
    // A fresh store gives empty "[]" excerpts in the context. The context opens with the guidance
    // text and the session id in lower case.
    EXPECT_EQ(start.at("systemMessage"), "[CC] Wayloft \u00b7 Claude Code \u00b7 Running: Wayloft \u00b7 Claude Code");
    const auto& specific = start.at("hookSpecificOutput").as_object();
    EXPECT_EQ(specific.at("hookEventName"), "SessionStart");
    const std::string context(specific.at("additionalContext").as_string());
    EXPECT_TRUE(context.starts_with(std::string(WayloftClaudeCode::guidance) +
                                    "\nWayloft logical session: " + session.lower() +
                                    "\nBriefing excerpts (use continuity briefing for full records):\n"
                                    "Human intent: []\nAdvisory history: []\nCurrent observation: "))
        << context;
    EXPECT_TRUE(context.ends_with("\nRecent evidence: []")) << context;

    // A long prompt is cut to 4,000 characters (here each of three bytes); five intents show the last three.
    std::string prompt;
    for (int i = 0; i < 5000; ++i) prompt += "\u00e9";
    EXPECT_TRUE(call("UserPromptSubmit", R"(,"prompt":")" + prompt + "\"").empty());
    auto intents = savedState(session).at("intent").as_array();
    ASSERT_EQ(intents.size(), 1u);
    // The cut counts characters, not bytes: 4,000 é characters at two UTF-8 bytes each make 8,000
    // bytes.
    EXPECT_EQ(intents[0].at("text").as_string().size(), 8000u);
    EXPECT_NE(boost::json::serialize(intents[0]).find("claude-code"), std::string::npos);
    // Four more prompts make five intents. The empty prompt that follows is not recorded.
    for (int i = 1; i <= 4; ++i) call("UserPromptSubmit", R"(,"prompt":"step )" + std::to_string(i) + "\"");
    call("UserPromptSubmit", R"(,"prompt":"")");
    EXPECT_EQ(savedState(session).at("intent").as_array().size(), 5u) << "an empty prompt records nothing";

    auto resumed = call("SessionStart", R"(,"source":"resume")");
    const std::string again(resumed.at("hookSpecificOutput").at("additionalContext").as_string());
    const auto intentAt = again.find("Human intent: ");
    const auto historyAt = again.find("\nAdvisory history: ");
    // 14 is the length of "Human intent: ". The excerpt runs up to the advisory-history label and
    // should hold only the last three intents, step 2 to step 4.
    const std::string intentExcerpt = again.substr(intentAt + 14, historyAt - intentAt - 14);
    EXPECT_EQ(intentExcerpt.find("\u00e9\u00e9"), std::string::npos) << "the first intent is not among the last three";
    EXPECT_NE(intentExcerpt.find("step 2"), std::string::npos);
    EXPECT_NE(intentExcerpt.find("step 4"), std::string::npos);
    EXPECT_EQ(intentExcerpt.find("step 1"), std::string::npos);
}

}  // namespace
}  // namespace wayloft::testing
