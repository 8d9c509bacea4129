/*
 * Runs the built `logs` command against a proxy log in a temporary home. It checks the last lines
 * oldest first with credentials replaced by [REDACTED], a JSON envelope with count and lines, the
 * messages for a missing log, and follow mode, which keeps printing appended lines until it is
 * interrupted. The fixture points CORVANE_PROXY_LOG at a file in the home, so each test writes the
 * log that the command reads.
 */
#include "cli/commands/logs_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

// Passed to posix_spawn so the child inherits the current environment, including
// CORVANE_PROXY_LOG.
extern char** environ;

namespace corvane {
namespace {

using testing::runCorvane;

class LogsCommandTest : public ::testing::Test {
protected:
    // `log` is declared after `home`, so `home` is already built when its root is used here.
    LogsCommandTest() : log(home.root() / "proxy.log") { home.setEnv("CORVANE_PROXY_LOG", log.string()); }

    void writeLog(const std::string& text) {
        // Binary append writes the text exactly and adds to whatever the follower has already
        // read.
        std::ofstream file(log, std::ios::binary | std::ios::app);
        file << text;
    }

    testing::TempHome home;
    std::filesystem::path log;
};

TEST_F(LogsCommandTest, PrintsTheRedactedTailOldestFirst) {
    writeLog("first line\n\nsent Bearer sk-secret-1 to upstream\nurl ?api_key=abc123&x=1\nAuthorization: Basic dXNlcg==\nlast\n");
    // The log has six lines, one empty; the last three are the url, Authorization and "last"
    // lines, each redacted where a credential appears.
    auto result = runCorvane({"logs", "--lines", "3"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "url ?api_key=[REDACTED]&x=1\nAuthorization: [REDACTED]\nlast\n");

    auto all = runCorvane({"logs"});
    EXPECT_EQ(all.status, 0);
    // "first line" is followed directly by the Bearer line, so the empty line is not printed.
    EXPECT_NE(all.out.find("first line\nsent Bearer [REDACTED] to upstream\n"), std::string::npos);
    EXPECT_EQ(all.out.find("sk-secret-1"), std::string::npos);
}

TEST_F(LogsCommandTest, JsonCarriesCountAndLines) {
    writeLog("a Bearer tok\nb\n");
    auto result = runCorvane({"logs", "--json"});
    EXPECT_EQ(result.status, 0);
    auto envelope = json::parse(result.out).as_object();
    EXPECT_EQ(envelope.at("command"), "logs");
    EXPECT_EQ(envelope.at("ok"), true);
    EXPECT_EQ(envelope.at("data").at("count"), 2);
    EXPECT_EQ(envelope.at("data").at("lines").as_array()[0], "a Bearer [REDACTED]");
}

TEST_F(LogsCommandTest, MissingOrEmptySelectionSaysSoAndSucceeds) {
    auto missing = runCorvane({"logs"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "No log output yet.\n");

    writeLog("content\n");
    // `-l 0` selects no lines, yet the envelope still succeeds with count 0 and an empty array.
    auto none = runCorvane({"logs", "-l", "0", "--json"});
    EXPECT_EQ(none.status, 0);
    auto data = json::parse(none.out).as_object().at("data").as_object();
    EXPECT_EQ(data.at("count"), 0);
    EXPECT_TRUE(data.at("lines").as_array().empty());
}

TEST_F(LogsCommandTest, FollowWithoutALogFails) {
    auto result = runCorvane({"logs", "-f"});
    EXPECT_EQ(result.status, 1);
    // A missing log is a failure only in follow mode, and its message goes to standard output.
    EXPECT_EQ(result.out, "Log file not found: " + log.string() + "\nStart the proxy first with 'corvane start'.\n");
}

bool waitForFileContaining(const std::filesystem::path& path, const std::string& text) {
    // Polls up to 200 times at 50 ms, about ten seconds, before giving up.
    for (int i = 0; i < 200; ++i) {
        auto content = testing::fileBytes(path);
        if (content && content->find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(LogsCommandTest, FollowPrintsAppendedLinesRedactedAndEndsWithStatusZeroOnInterrupt) {
    writeLog("old Bearer early\n");
    const auto output = home.root() / "follow.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes to a file the test can poll, and its input comes from /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = CORVANE_BINARY;
    char* argv[] = {program.data(), const_cast<char*>("logs"), const_cast<char*>("-f"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    ASSERT_TRUE(waitForFileContaining(output, "old Bearer [REDACTED]\n"));
    // The tail is printed before the end is taken; give the follower time to reach its loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The write ends on "split " with no newline, so the follower must hold that partial line
    // until the next write completes it; the expected text then joins both writes into one
    // redacted line.
    writeLog("new Authorization: Bearer sk-live\nsplit ");
    ASSERT_TRUE(waitForFileContaining(output, "new Authorization: [REDACTED]\n"));
    writeLog("api_key=zz9 done\n");
    ASSERT_TRUE(waitForFileContaining(output, "split api_key=[REDACTED] done\n"));

    // An interrupted follow must exit normally with status 0 rather than die from the signal.
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto content = testing::fileBytes(output);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->find("sk-live"), std::string::npos);
    EXPECT_EQ(content->find("zz9"), std::string::npos);
}

}  // namespace
}  // namespace corvane
