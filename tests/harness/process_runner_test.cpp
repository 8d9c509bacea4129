/*
 * Runs real programs through ProcessRunner and checks the exit status, both output streams, the
 * child's environment and arguments, and the failures when a child cannot start. The checks also
 * cover a scratch folder that cannot be made, and output large enough that it must be collected
 * while the child is still running. SetUp gives each test an empty folder as TMPDIR, and
 * scratchLeft reports whether the runner left anything there. The runner writes the child's output
 * to files in that folder and must remove them after every call, whether it succeeded or failed.
 */
#include "harness/core/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace wayloft {
namespace {

using corvane::testing::TempHome;
namespace fs = std::filesystem;

class ProcessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before any check runs, because fs::is_empty in scratchLeft throws on a folder that
        // does not exist.
        fs::create_directories(scratchParent());
        // The runner reads TMPDIR on each call, not when it is built;
        // AnUnusableTemporaryFolderFailsTheCall relies on this by changing the variable after
        // construction.
        temp.setEnv("TMPDIR", scratchParent().string());
    }
    fs::path scratchParent() const { return temp.root() / "tmp"; }
    bool scratchLeft() const { return !fs::is_empty(scratchParent()); }

    TempHome temp;
    ProcessRunner runner;
};

TEST_F(ProcessRunnerTest, CollectsStatusAndOutputOfTheChild) {
    struct Case {
        const char* name;
        std::string script;
        std::int32_t status;
        std::string out, err;
    };
    // A child killed by a signal reports the signal number as its status, so 9 and 15 here. The
    // invalid byte \377 and the cut-off sequence \342\234 each become one U+FFFD, which is EF BF
    // BD in UTF-8. "early" still arrives after kill -9 because the output sits in a file and not
    // in a pipe.
    const Case cases[] = {
        {"standard error only", "printf 'went wrong\\n' >&2; exit 2", 2, "", "went wrong\n"},
        {"both streams untrimmed", "printf ' out \\n'; printf 'err'>&2", 0, " out \n", "err"},
        {"bad UTF-8 replaced", "printf 'a\\377b\\342\\234'", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", ""},
        {"killed by a signal", "printf early; kill -9 $$", 9, "early", ""},
        {"terminated", "kill -TERM $$", 15, "", ""},
        {"closes its streams early", "exec >&- 2>&-; sleep 0.1; exit 3", 3, "", ""},
        // The output files are private: 0600 in a 0700 folder.
        {"private files", "f=$(readlink /proc/$$/fd/1); printf '%s %s' $(stat -c %a \"$f\" \"${f%/*}\")", 0, "600 700", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult result = runner.run("/bin/sh", {"-c", c.script});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.stdout, c.out);
        EXPECT_EQ(result.stderr, c.err);
        // Checked after every case, so a file left behind is tied to the case named by
        // SCOPED_TRACE.
        EXPECT_FALSE(scratchLeft());
    }
}

TEST_F(ProcessRunnerTest, AGivenEnvironmentIsAllTheChildSees) {
    // A given Environment replaces the inherited one completely, so env prints only ONLY=1, and
    // nothing at all when the Environment is empty.
    CommandResult only = runner.run("/usr/bin/env", {}, Environment{{"ONLY", "1"}});
    EXPECT_EQ(only.stdout, "ONLY=1\n");
    CommandResult none = runner.run("/usr/bin/env", {}, Environment{});
    EXPECT_EQ(none.stdout, "");

    // When no Environment is passed, the child inherits the runner's environment as it stands at
    // the time of the call.
    temp.setEnv("WAYLOFT_RUNNER_PROBE", "inherited");
    CommandResult inherited = runner.run("/bin/sh", {"-c", "printf %s \"$WAYLOFT_RUNNER_PROBE\""});
    EXPECT_EQ(inherited.stdout, "inherited");
}

TEST_F(ProcessRunnerTest, ArgumentsArePassedAsGivenWithoutAShell) {
    // "sh" becomes $0, and the rest become $1 and onward exactly as given. The space, "$HOME", the
    // empty argument and "*" all reach printf unexpanded, and the empty argument still counts as
    // an argument.
    CommandResult result = runner.run("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "", "*"});
    EXPECT_EQ(result.stdout, "[a b][$HOME][][*]");
}

TEST_F(ProcessRunnerTest, AProgramThatCannotStartFailsAndLeavesNothing) {
    for (const char* program : {"/nonexistent/program", "sh"}) {
        SCOPED_TRACE(program);
        // "sh" names no folder: there is no PATH search.
        EXPECT_THROW(runner.run(program, {}), std::system_error);
        EXPECT_FALSE(scratchLeft());
    }
    fs::path notExecutable = temp.root() / "plain";
    // The file is written without an execute bit, so exec fails even though the file begins with a
    // valid #! line.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    EXPECT_THROW(runner.run(notExecutable, {}), std::system_error);
    EXPECT_FALSE(scratchLeft());
}

TEST_F(ProcessRunnerTest, AnUnusableTemporaryFolderFailsTheCall) {
    std::ofstream(temp.root() / "file") << "x";
    // Nothing can be created below a regular file, so making the scratch folder fails and the call
    // throws before the child runs.
    temp.setEnv("TMPDIR", (temp.root() / "file" / "below").string());
    EXPECT_THROW(runner.run("/bin/true", {}), std::system_error);
}

TEST_F(ProcessRunnerTest, LargeOutputDoesNotStallTheRunner) {
    CommandResult result =
        runner.run("/bin/sh", {"-c", "head -c 10485760 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.stdout.size(), 10485760u);
    EXPECT_EQ(result.stdout.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(result.stderr.size(), 1048576u);
    EXPECT_FALSE(scratchLeft());
}

}  // namespace
}  // namespace wayloft
