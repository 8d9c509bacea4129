// The built wlft starting a fake Claude Code through a fake corvane, and answering hook calls.
#include "harness/core/uuid.hpp"
#include "launch_fakes.hpp"
#include "support/file_text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <map>

namespace wayloft {
namespace {

using corvane::testing::ProcessOptions;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;
using testing::environmentBlock;

// "--version" answers from "$0.version" (failing when it is missing); any other call
// records its arguments and raw environment block beside itself.
constexpr const char* kFakeClaude = "#!/bin/sh\n"
                                    "if [ \"$1\" = --version ]; then cat \"$0.version\" || exit 1; exit 0; fi\n"
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                    "cat /proc/$$/environ > \"$0.environ\"\n";

// Every launch test runs against a fake claude at a path with a quote and a blank, reached through
// WLFT_CLAUDE_PATH. A user API key is set so tests can check that it is stripped.
class ClaudeLaunchTest : public testing::LaunchFixture {
protected:
    void SetUp() override {
        // The last argument is the status JSON the fake corvane reports, which
        // RefusalsAndTheDoctor later overwrites through corvane's .status file.
        installFakes("WLFT_CLAUDE_PATH", claude, kFakeClaude, R"({"port":4100,"reachable":true})");
        home.setEnv("ANTHROPIC_API_KEY", "user-key");
    }

    fs::path claude = home.root() / "it's bin" / "claude";
};

TEST_F(ClaudeLaunchTest, ClaudeCodeStartsThroughTheProxy) {
    // "cc" starts Claude Code. wlft puts --plugin-dir with a fresh projection folder and --model
    // corvane-active ahead of the user's own arguments.
    auto result = wlft({"cc", "--resume", "X"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Wayloft \u00b7 Claude Code through Corvane. Use /resume for native Claude sessions.\n");
    const std::string arguments = readAll(claude.string() + ".args");
    const auto lines = corvane::testing::lines(arguments);
    ASSERT_EQ(lines.size(), 6u) << arguments;
    const fs::path projection = lines[1];
    EXPECT_EQ(lines, (std::vector<std::string>{"--plugin-dir", projection.string(), "--model", "corvane-active",
                                               "--resume", "X"}));
    EXPECT_EQ(projection.parent_path(), home.root() / "wayloft" / ".wayloft" / "projections");
    EXPECT_TRUE(projection.filename().string().starts_with("claude-pack-9-"));

    // /proc environ is a NUL-separated block, parsed by environmentBlock. The user key is gone,
    // and the auth token is the fixed proxy token.
    auto environment = environmentBlock(readAll(claude.string() + ".environ"));
    EXPECT_EQ(environment.count("ANTHROPIC_API_KEY"), 0u);
    EXPECT_EQ(environment["ANTHROPIC_BASE_URL"], "http://127.0.0.1:4100");
    EXPECT_EQ(environment["ANTHROPIC_AUTH_TOKEN"], "localproxy");
    EXPECT_EQ(environment["WLFT_HARNESS"], "claude-code");
    EXPECT_EQ(environment["WLFT_EXECUTABLE"], fs::canonical(WLFT_BINARY).string());
    const std::string headers = environment["ANTHROPIC_CUSTOM_HEADERS"];
    const std::string prefix = "X-Corvane-Client: wayloft\nX-Corvane-Session-ID: ";
    ASSERT_TRUE(headers.starts_with(prefix)) << headers;
    // The session id in the headers must parse and round-trip to its upper-case form. The lease
    // file path contains the lower-case form, and the lease records the harness and the working
    // folder.
    auto attribution = Uuid::parse(headers.substr(prefix.size()));
    ASSERT_TRUE(attribution);
    EXPECT_EQ(headers.substr(prefix.size()), attribution->upper());
    // The lease is the attribution session's.
    EXPECT_TRUE(environment["WLFT_SESSION_LEASE"].find(attribution->lower()) != std::string::npos);
    auto lease = boost::json::parse(readAll(environment["WLFT_SESSION_LEASE"])).as_object();
    EXPECT_EQ(lease.at("harness"), "claude-code");
    EXPECT_EQ(lease.at("repository").as_string(), home.root().string());

    // The plug-in: compact sorted files with "\/", hooks calling this wlft, the skills.
    const std::string command = "'" + fs::canonical(WLFT_BINARY).string() + "' claude-hook";
    std::string escaped;
    for (char c : command) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    std::string expectedHooks = "{\"hooks\":{";
    bool first = true;
    for (const char* event : {"PostToolUse", "PreCompact", "SessionEnd", "SessionStart", "Stop", "UserPromptSubmit"}) {
        if (!first) expectedHooks += ",";
        first = false;
        expectedHooks += std::string("\"") + event + "\":[{\"hooks\":[{\"command\":\"" + escaped +
                         "\",\"timeout\":10,\"type\":\"command\"}]}]";
    }
    EXPECT_EQ(readAll(projection / "hooks" / "hooks.json"), expectedHooks + "}}");
    EXPECT_EQ(readAll(projection / ".claude-plugin" / "plugin.json"),
              "{\"description\":\"Local Wayloft bearings and continuity\",\"name\":\"wayloft\",\"version\":\"0.8.4\"}");
    EXPECT_TRUE(readAll(projection / "skills" / "continuity" / "SKILL.md").starts_with("---\nname: continuity\n"));
    EXPECT_TRUE(readAll(projection / "skills" / "wayloft-navigator" / "SKILL.md")
                    .ends_with("separate-model Navigator and the OpenCode Bearings sidebar are not loaded here."));
    EXPECT_TRUE(fs::is_regular_file(projection / "skills" / "wayloft-retrace" / "SKILL.md"));
    testing::expectPrivateTree(home.root() / "wayloft" / ".wayloft");
}

TEST_F(ClaudeLaunchTest, AQuoteInTheHarnessPathIsQuotedInTheHooks) {
    // A copy of wlft with its resource bundle in a folder whose name holds a single quote.
    const fs::path folder = home.root() / "it's wlft";
    fs::create_directories(folder);
    const fs::path built = fs::canonical(WLFT_BINARY);
    fs::copy_file(built, folder / "wlft");
    fs::copy(built.parent_path() / "Wayloft_WayloftCore.bundle", folder / "Wayloft_WayloftCore.bundle",
             fs::copy_options::recursive);
    ProcessOptions options;
    options.workingDirectory = home.root();
    auto result = runProcess(folder / "wlft", {"claude"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path projection = corvane::testing::lines(readAll(claude.string() + ".args")).at(1);
    const std::string hooks = readAll(projection / "hooks" / "hooks.json");
    const auto parsed = boost::json::parse(hooks);
    const std::string path = folder.string();
    // Decoded, the command shell-quotes the folder. In the raw file the backslash of '\'' is
    // itself JSON-escaped and the slash becomes "\/".
    const std::string expected = "'" + path.substr(0, path.find("it's")) + "it'\\''s wlft/wlft' claude-hook";
    EXPECT_EQ(parsed.at("hooks").at("Stop").at(0).at("hooks").at(0).at("command").as_string(), expected);
    EXPECT_NE(hooks.find("it'\\\\''s wlft\\/wlft"), std::string::npos) << hooks;

    // Without its bundle wlft cannot make the plug-in.
    fs::remove_all(folder / "Wayloft_WayloftCore.bundle");
    // Without the bundle beside the binary, wlft exits 1 with find's message under the "wlft: "
    // prefix.
    auto bare = runProcess(folder / "wlft", {"cc"}, options);
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.err, "wlft: unable to find bundle named Wayloft_WayloftCore\n");
}

TEST_F(ClaudeLaunchTest, RefusalsAndTheDoctor) {
    // A string "reachable", a missing "reachable" and a non-object status are all refused with
    // exit 1, and claude is never started, so no .args file appears.
    for (const char* status : {R"({"port":4100,"reachable":"true"})", R"({"port":4100})", "[1]"}) {
        writeRaw(corvane.string() + ".status", status);
        auto result = wlft({"claude"});
        EXPECT_EQ(result.status, 1) << status;
        EXPECT_EQ(result.err, "wlft: Corvane route is not reachable. Run `wlft route set --provider <id> --model <id>` "
                              "first.\n")
            << status;
    }
    EXPECT_FALSE(fs::exists(claude.string() + ".args"));

    // doctor exits 0 even when unavailable. Here it is unavailable because the fake's --version
    // fails while no .version file exists. It still reports the executable and marks inference
    // unverified.
    auto failing = wlft({"claude", "doctor"});
    EXPECT_EQ(failing.status, 0);
    auto record = boost::json::parse(failing.out).as_object();
    EXPECT_EQ(record.at("available"), false);
    EXPECT_EQ(record.at("harness"), "claude-code");
    EXPECT_EQ(record.at("inference"), "unverified");
    EXPECT_EQ(record.at("executable").as_string(), claude.string());
    // The version is reported trimmed of surrounding blanks and the newline. --json gives the same
    // JSON record.
    writeRaw(claude.string() + ".version", " 2.1.0 (Claude Code)\n");
    auto working = boost::json::parse(wlft({"claude", "doctor", "--json"}).out).as_object();
    EXPECT_EQ(working.at("available"), true);
    EXPECT_EQ(working.at("version"), "2.1.0 (Claude Code)");

    // An override that names no executable file makes doctor itself fail with exit 1.
    home.setEnv("WLFT_CLAUDE_PATH", (home.root() / "bin").string());
    auto folder = wlft({"claude", "doctor"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "wlft: Claude Code was not found. Install claude or set WLFT_CLAUDE_PATH.\n");
}

TEST_F(ClaudeLaunchTest, HookAlwaysAnswers) {
    // claude-hook always exits 0 and prints "{}". Unreadable input is reported on stderr, while a
    // sub-agent call is ignored silently.
    auto malformed = wlft({"claude-hook"}, "{not json");
    EXPECT_EQ(malformed.status, 0);
    EXPECT_EQ(malformed.out, "{}\n");
    EXPECT_TRUE(malformed.err.starts_with("Wayloft continuity unavailable: ")) << malformed.err;
    auto subAgent = wlft({"claude-hook"}, R"({"agent_id":"a","session_id":"x"})");
    EXPECT_EQ(subAgent.out, "{}\n");
    EXPECT_EQ(subAgent.err, "");

    // The payload is one byte over 64 MiB of prompt plus its wrapper, so the size check rejects it
    // before parsing.
    std::string huge = "{\"prompt\":\"" + std::string((64u << 20) + 1, 'a') + "\"}";
    auto tooLarge = wlft({"claude-hook"}, huge);
    EXPECT_EQ(tooLarge.status, 0);
    EXPECT_EQ(tooLarge.out, "{}\n");
    EXPECT_EQ(tooLarge.err, "Wayloft continuity unavailable: Hook input is larger than 64 MiB\n");

    const fs::path repository = home.root() / "repo";
    fs::create_directories(repository);
    // A real SessionStart through the binary answers with the system message and a context naming
    // the lower-case session.
    auto start = wlft({"claude-hook"}, R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","cwd":")" +
                                           repository.string() +
                                           R"(","hook_event_name":"SessionStart","source":"startup"})");
    ASSERT_EQ(start.status, 0);
    EXPECT_EQ(start.err, "");
    auto answer = boost::json::parse(start.out).as_object();
    EXPECT_EQ(answer.at("systemMessage"), "[CC] Wayloft \u00b7 Claude Code \u00b7 Running: Wayloft \u00b7 Claude Code");
    EXPECT_NE(std::string(answer.at("hookSpecificOutput").at("additionalContext").as_string())
                  .find("Wayloft logical session: 0f8fad5b-d9cb-469f-a165-70867728950e"),
              std::string::npos);
}

}  // namespace
}  // namespace wayloft
