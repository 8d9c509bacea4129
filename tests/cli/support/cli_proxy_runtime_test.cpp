/*
 * Tests the CLIProxyRuntime helpers. They read which port a proxy command line serves, build the
 * argument list for a daemon launch, write an inline key to a private temporary file, open the
 * proxy log while refusing links and directories, and choose the log path from the environment.
 */
#include "cli/support/cli_proxy_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "core/platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace CLIProxyRuntime;

// The port a proxy's command line serves, as its own command reads it: written or not, in every
// form the parser takes; words the parser refuses run no proxy.
TEST(CLIProxyRuntimeTest, TheServedPortIsReadAsTheProxyCommandReadsIt) {
    // A case pairs a command line, as words without the program name, with the port it serves.
    // none means no proxy is running.
    struct Case {
        std::vector<std::string> words;
        std::optional<std::uint16_t> port;
    };
    // Named once so the refused rows below read the same way.
    const std::optional<std::uint16_t> none;
    const Case cases[] = {
        // No port written: the default.
        {{"start"}, 4000},
        {{"start", "--provider", "ollama", "--model", "llama3.2"}, 4000},
        {{"start", "--model", "4000"}, 4000},
        {{"start", "--model", "-p4001"}, 4000},  // the model's value, not an option
        {{"serve", "--provider", "ollama"}, 4000},
        // Each written form; another port is no match for 4000.
        {{"start", "--port", "4000"}, 4000},
        {{"start", "--port=4000"}, 4000},
        {{"start", "-p", "4000"}, 4000},
        {{"start", "-p4000"}, 4000},
        {{"start", "--port", "+4000"}, 4000},
        {{"start", "--port=40001"}, 40001},
        {{"start", "--port", "40001"}, 40001},
        {{"start", "-p", "400"}, 400},
        {{"start", "--provider", "ollama", "--port", "4001", "--daemon"}, 4001},
        {{"start", "--key", "******", "--port", "4001"}, 4001},
        {{"serve", "--port=4002", "--json"}, 4002},
        // Refused by the parser, or no proxy of this port.
        {{"start", "--port"}, none},
        {{"start", "-p=4000"}, none},
        {{"start", "--port", "4000", "--port", "4001"}, none},
        {{"start", "--port", "70000"}, none},
        {{"start", "--", "--port", "4000"}, none},
        {{"start", "--port-x=4000"}, none},
        {{"start", "--help"}, none},
        {{"serve", "--mcp"}, none},
        {{"serve", "--mcp", "--port", "4000"}, none},
        {{"status", "--port", "4000"}, none},
        {{"stop"}, none},
        {{}, none},
    };
    for (const auto& testCase : cases) {
        std::string shown;
        // Joins the words, each followed by a space, so a failing row can be identified in the
        // message.
        for (const auto& word : testCase.words) shown += word + " ";
        EXPECT_EQ(proxyPortOf(testCase.words), testCase.port) << shown;
    }
}

TEST(CLIProxyRuntimeTest, DaemonArgumentsFollowTheFixedOrder) {
    // With only port and provider set, both modes are still written out as "auto", while upstream,
    // key, model and --json are omitted.
    DaemonLaunchRequest request{.port = 4100, .provider = "ollama"};
    EXPECT_EQ(daemonArguments(request),
              (std::vector<std::string>{"corvane", "start", "--port", "4100", "--provider", "ollama", "--prompt-caching",
                                        "auto", "--context-compaction", "auto"}));
    // Setting every optional field fixes the full order: port, provider, upstream URL, key flag,
    // model, the two modes, then --json.
    request.upstreamUrl = "http://127.0.0.1:1/v1";
    request.key = "secret";
    request.model = "m1,m2";
    request.promptCaching = CLIPromptCachingMode::observeOnly;
    request.contextCompaction = CLIContextCompactionMode::off;
    request.json = true;
    const auto arguments = daemonArguments(request);
    // The key is replaced by the bare --key-stdin flag.
    EXPECT_EQ(arguments, (std::vector<std::string>{"corvane", "start", "--port", "4100", "--provider", "ollama",
                                                   "--upstream-url", "http://127.0.0.1:1/v1", "--key-stdin", "--model",
                                                   "m1,m2", "--prompt-caching", "observe-only",
                                                   "--context-compaction", "off", "--json"}));
    // The key itself never appears on a command line.
    for (const auto& argument : arguments) EXPECT_EQ(argument.find("secret"), std::string::npos);
}

TEST(CLIProxyRuntimeTest, KeyFileIsPrivateAndHoldsOneLine) {
    testing::TempHome home;
    // The key file is created in TMPDIR, so pointing TMPDIR at the temporary home keeps the file
    // inside it.
    home.setEnv("TMPDIR", home.root().string());
    // The file name starts with "corvane-key.", and the file holds the key followed by one
    // newline, readable and writable by the owner only.
    const auto path = writeTemporaryInlineKeyFile("abc");
    EXPECT_EQ(path.parent_path(), home.root());
    EXPECT_EQ(path.filename().string().rfind("corvane-key.", 0), 0u);
    EXPECT_EQ(testing::fileBytes(path), "abc\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The caller owns the file and removes it.
    fs::remove(path);
}

TEST(CLIProxyRuntimeTest, LogFileRefusesLinksAndRestrictsMode) {
    testing::TempHome home;
    const auto log = home.root() / "proxy.log";
    {
        // An existing log that others can read, with earlier content in it.
        std::ofstream(log) << "old\n";
        fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    }
    std::ostringstream warnings;
    {
        // The inner scope closes the descriptor before the file is read back.
        const auto fd = openProxyLog(log, warnings);
        ASSERT_GE(fd.get(), 0);
        files::writeAll(fd.get(), "new\n");
    }
    EXPECT_EQ(warnings.str(), "");
    // Opening appends instead of truncating, and it tightens the mode to 0600 without a warning.
    EXPECT_EQ(testing::fileBytes(log), "old\nnew\n");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const auto target = home.root() / "elsewhere";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, home.root() / "link.log");
    // A symlink named as the log is refused with -1, and the file it points at is left untouched.
    EXPECT_EQ(openProxyLog(home.root() / "link.log", warnings).get(), -1);
    EXPECT_EQ(testing::fileBytes(target), "keep");
    // A directory is refused the same way, and the system error text becomes the reason in the
    // warning.
    fs::create_directory(home.root() / "dir.log");
    EXPECT_EQ(openProxyLog(home.root() / "dir.log", warnings).get(), -1);
    // One warning each, naming the file, and the daemon runs on without its log.
    EXPECT_EQ(warnings.str(), "Warning: Could not open the proxy log " + (home.root() / "link.log").string() +
                                  ": it is a link, not a regular file. The daemon's output is discarded.\n"
                                  "Warning: Could not open the proxy log " + (home.root() / "dir.log").string() +
                                  ": Is a directory. The daemon's output is discarded.\n");
}

TEST(CLIProxyRuntimeTest, LogPathOverrideMustBeAbsolute) {
    testing::TempHome home;
    // With the variable unset, the fixed default under /tmp is used.
    home.setEnv("CORVANE_PROXY_LOG", std::nullopt);
    EXPECT_EQ(proxyLogPath(), fs::path("/tmp/corvane_builtin_proxy.log"));
    // A relative override is ignored and the default is kept.
    home.setEnv("CORVANE_PROXY_LOG", "relative.log");
    EXPECT_EQ(proxyLogPath(), fs::path("/tmp/corvane_builtin_proxy.log"));
    // Only an absolute path overrides the default.
    home.setEnv("CORVANE_PROXY_LOG", (home.root() / "x.log").string());
    EXPECT_EQ(proxyLogPath(), home.root() / "x.log");
}

}  // namespace
}  // namespace corvane::cli
