/*
 * Tests the static tool runner and the file digest helper on AgentRuntimeManager. Each test points
 * TMPDIR at an empty directory in a temporary home, so it can check that run leaves no log file
 * behind. A failing tool becomes an extractionFailed error whose text is the end of its combined
 * output, read through failureOf.
 */
#include "core/agent_runtime/agent_runtime_manager.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/platform/child_process.hpp"
#include "core/platform/files.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AgentRuntimeToolTest : public ::testing::Test {
protected:
    testing::TempHome home;
    fs::path temporary = home.root() / "tmp";

    void SetUp() override {
        fs::create_directories(temporary);
        // The runner's temporary log goes under TMPDIR, so it lands where temporaryIsEmpty can see
        // it.
        home.setEnv("TMPDIR", temporary.string());
    }
    bool temporaryIsEmpty() const { return fs::is_empty(temporary); }

    // The text of the extractionFailed error the tool run throws; nullopt when it succeeds.
    std::optional<std::string> failureOf(const std::string& tool, const std::vector<std::string>& arguments) {
        try {
            AgentRuntimeManager::run(tool, arguments);
            return std::nullopt;
        } catch (const AgentRuntimeManagerError& error) {
            EXPECT_EQ(error.kind(), AgentRuntimeManagerError::Kind::extractionFailed);
            return error.text();
        }
    }
};

TEST_F(AgentRuntimeToolTest, FailingToolGivesTheLastBytesOfItsOutputAndNoLogRemains) {
    // 1000 lines of ten bytes, the last one "000000999\n".
    const char* tenThousand = "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; exit 1";
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%09d\n", i);
        expected += line;
    }
    // Keeps the last 4096 bytes, the amount the error is expected to carry.
    expected = expected.substr(expected.size() - 4096);

    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> arguments;
        std::optional<std::string> failure;
    };
    // stdout and stderr come merged in write order, a leading space is kept, the child's
    // environment holds only PATH, a byte that is not valid UTF-8 becomes U+FFFD, being killed
    // counts as failure, and exit status 0 gives no error.
    const Case cases[] = {
        {"10000 bytes, status 1", "/bin/sh", {"-c", tenThousand}, expected},
        {"both streams in order, untrimmed", "/bin/sh", {"-c", "echo ' out'; echo err >&2; exit 2"}, " out\nerr\n"},
        {"nothing but PATH", "/usr/bin/awk", {R"(BEGIN{for(k in ENVIRON) print k"="ENVIRON[k]; exit 1})"},
         "PATH=/usr/bin:/bin\n"},
        {"invalid UTF-8 replaced", "/bin/sh", {"-c", "printf 'a\\377b'; exit 1"}, "a\xEF\xBF\xBD" "b"},
        {"killed by a signal", "/bin/sh", {"-c", "printf gone; kill -9 $$"}, "gone"},
        {"status 0", "/bin/sh", {"-c", "echo fine; exit 0"}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(failureOf(testCase.tool, testCase.arguments), testCase.failure) << testCase.name;
        // Checked after every case, success or failure, so the log is removed on both paths.
        EXPECT_TRUE(temporaryIsEmpty()) << testCase.name;
    }
}

TEST_F(AgentRuntimeToolTest, ToolThatCannotStartThrowsItsOwnErrorAndLeavesNoLog) {
    // A tool that cannot be started throws SpawnError directly rather than an extractionFailed
    // error.
    EXPECT_THROW(AgentRuntimeManager::run((home.root() / "no-such-tool").string(), {}), child_process::SpawnError);
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(AgentRuntimeToolTest, DigestOfAFile) {
    const struct {
        const char* bytes;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& testCase : cases) {
        testing::writeRaw(home.root() / "file", testCase.bytes);
        // sha256 returns the lowercase hex digest of the file's bytes, including for an empty
        // file.
        EXPECT_EQ(AgentRuntimeManager::sha256(home.root() / "file"), testCase.digest);
    }
    // A missing file throws FileError rather than returning a digest.
    EXPECT_THROW(AgentRuntimeManager::sha256(home.root() / "missing"), files::FileError);
}

}  // namespace
}  // namespace corvane
