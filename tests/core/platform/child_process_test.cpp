/*
 * Runs real /bin/sh scripts through child_process::run and checks each field of the Result it
 * returns: captured output, exit status, signal, timeout and the spawn and input errors it throws.
 * The shell helper covers the common case. Other tests build a Request by hand to set input,
 * inputBytes, outputLimit or timeout. Several scripts read /proc from inside the child to see what
 * it inherited: open descriptors, signal masks and its standard input. Tests that change
 * process-wide state (environment, signal mask, handlers) undo it themselves, and EXPECT_* checks
 * do not return early, so the undo step always runs.
 */
#include "core/platform/child_process.hpp"

#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace corvane {
namespace {

using child_process::Output;

// Wraps a script in /bin/sh -c with an empty argument zero. A non-empty one becomes $0, as
// ArgumentZeroAndInheritedOutput shows. A nullopt environment lets the child inherit ours, as
// UsesTheGivenEnvironmentInsteadOfOurs shows.
child_process::Result shell(const std::string& script, Output output = Output::combined,
                            std::optional<std::vector<std::string>> environment = std::nullopt) {
    return child_process::run({"/bin/sh", {"-c", script}, "", std::move(environment), output});
}

TEST(ChildProcessTest, CollectsOutputAndErrorOnOnePipeOrDropsTheError) {
    // With Output::combined both streams share one pipe, so the text arrives in write order. Exit
    // 3 with no signal makes succeeded() false.
    const auto combined = shell("printf out; printf err >&2; exit 3");
    EXPECT_EQ(combined.output, "outerr");
    EXPECT_EQ(combined.exitStatus, 3);
    EXPECT_FALSE(combined.signal);
    EXPECT_FALSE(combined.succeeded());

    // Output::outputOnly drops standard error. The script ends with a printf that exits 0, so the
    // run succeeds.
    const auto outputOnly = shell("printf out; printf err >&2", Output::outputOnly);
    EXPECT_EQ(outputOnly.output, "out");
    EXPECT_TRUE(outputOnly.succeeded());

    // More than a pipe holds: the child is never left blocked on a full pipe.
    const auto large = shell("head -c 1000000 /dev/zero");
    // head can only finish if run keeps reading while the child writes, so the full million bytes
    // arrives and the call returns.
    EXPECT_EQ(large.output.size(), 1000000u);
}

TEST(ChildProcessTest, PassesOnlyTheStandardDescriptors) {
    // Without O_CLOEXEC this descriptor survives exec unless run closes it. It must be above 2 so
    // that finding it in the child means a leak and not a standard stream.
    const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(inherited, 3);
    // $$ is the shell's own pid, so this checks the child's descriptor table for the same number.
    const auto result = shell("[ -e /proc/$$/fd/" + std::to_string(inherited) + " ] && printf leaked || printf closed");
    ::close(inherited);
    EXPECT_EQ(result.output, "closed");
}

TEST(ChildProcessTest, UsesTheGivenEnvironmentInsteadOfOurs) {
    ::setenv("CORVANE_CHILD_MARK", "ours", 1);
    // With no environment given, the child sees the variable we just set.
    EXPECT_EQ(shell("printf %s \"$CORVANE_CHILD_MARK\"").output, "ours");
    // A given environment replaces ours whole: ONLY is set and our mark is empty, which yields
    // "given:".
    EXPECT_EQ(shell("printf %s:%s \"$ONLY\" \"$CORVANE_CHILD_MARK\"", Output::combined,
                    std::vector<std::string>{"ONLY=given"})
                  .output,
              "given:");
    ::unsetenv("CORVANE_CHILD_MARK");
}

// A blocked mask and ignored dispositions survive exec, so run must reset SIGTERM, SIGPIPE and
// SIGXFSZ in the child. This test blocks or ignores all three first.
TEST(ChildProcessTest, ReportsTheSignalEvenWhenTheCallerBlocksAndIgnoresIt) {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &terminate, &previous);
    const auto oldHandler = std::signal(SIGPIPE, SIG_IGN);
    const auto oldFileSizeHandler = std::signal(SIGXFSZ, SIG_IGN);  // as the programs do from the start

    // The shell signals itself. If SIGTERM stayed blocked in the child, it would stay pending and
    // the script would sleep on and exit normally.
    const auto killed = shell("kill -TERM $$; sleep 5");
    // exec makes grep the child process itself, so /proc/self/status shows the masks run gave the
    // child.
    const auto status = shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");

    // Restored before the checks so later tests run with the old handlers and mask.
    std::signal(SIGPIPE, oldHandler);
    std::signal(SIGXFSZ, oldFileSizeHandler);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(killed.signal, SIGTERM);
    // The exit status follows the shell convention of 128 plus the signal number: SIGTERM 15 gives
    // 143.
    EXPECT_EQ(killed.exitStatus, 128 + SIGTERM);
    // Parses the hex mask after the label. A missing label records a failure and yields 0.
    const auto maskOf = [&](const std::string& label) {
        const auto at = status.output.find(label);
        EXPECT_NE(at, std::string::npos) << status.output;
        return at == std::string::npos ? 0ull : std::strtoull(status.output.c_str() + at + label.size(), nullptr, 16);
    };
    // Bit n-1 of the mask stands for signal n, so SIGTERM 15 is bit 14, 0x4000.
    EXPECT_EQ(maskOf("SigBlk:") & (1ull << (SIGTERM - 1)), 0u);
    EXPECT_EQ(maskOf("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(maskOf("SigIgn:") & (1ull << (SIGXFSZ - 1)), 0u);
}

TEST(ChildProcessTest, ReturnsWhenTheChildExitsThoughAGrandchildKeepsThePipe) {
    const auto started = std::chrono::steady_clock::now();
    // The background sleep holds the output pipe open for 30 seconds. run must return when the
    // child exits, not when the pipe reaches end of file.
    const auto result = shell("sleep 30 & printf %s $!");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The script printed $!, the grandchild's pid. It is killed so it does not outlive the test.
    const pid_t grandchild = std::atoi(result.output.c_str());
    ASSERT_GT(grandchild, 0) << result.output;
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(result.succeeded());
}

TEST(ChildProcessTest, ArgumentZeroAndInheritedOutput) {
    // A non-empty third field becomes argument zero, which the script reads as $0.
    EXPECT_EQ(child_process::run({"/bin/sh", {"-c", "printf %s \"$0\""}, "corvane", std::nullopt, Output::combined})
                  .output,
              "corvane");
    // Inherited output goes to our own streams, so nothing is captured.
    const auto inherited = shell("exit 0", Output::inherited);
    EXPECT_TRUE(inherited.succeeded());
    EXPECT_TRUE(inherited.output.empty());
}

TEST(ChildProcessTest, FailsToStartAMissingProgramAndDecodesInvalidBytes) {
    try {
        // A program that cannot be executed throws SpawnError carrying errno, rather than
        // returning a Result.
        child_process::run({"/nonexistent/corvane-child", {}, "", std::nullopt, Output::combined});
        FAIL() << "a missing program started";
    } catch (const child_process::SpawnError& error) {
        EXPECT_EQ(error.errorNumber, ENOENT);
    }
    // \377 is a lone 0xFF byte, which is not valid UTF-8. decodedOutput replaces it with U+FFFD
    // (EF BF BD) and keeps the bytes around it.
    const auto result = shell("printf 'a\\377b\\n'");
    EXPECT_EQ(result.decodedOutput(), "a\xEF\xBF\xBD" "b\n");
}

TEST(ChildProcessTest, FeedsTheGivenInputOrNothing) {
    // readlink on descriptor 0 prints what the child's standard input is, and cat then echoes
    // whatever input arrives.
    child_process::Request request{"/bin/sh", {"-c", "readlink /proc/$$/fd/0; cat"}, "", std::nullopt, Output::combined};
    // With Input::none, standard input is /dev/null, so cat ends at once and prints nothing.
    request.input = child_process::Input::none;
    EXPECT_EQ(child_process::run(request).output, "/dev/null\n");

    request.input = child_process::Input::bytes;
    request.inputBytes = "key\n";
    const auto fed = child_process::run(request);
    // Everything after readlink's first line is cat echoing inputBytes.
    EXPECT_EQ(fed.output.substr(fed.output.find('\n') + 1), "key\n");
    // With Input::bytes, standard input is a pipe; readlink shows "pipe:" followed by an inode, so
    // only the prefix is checked.
    EXPECT_EQ(fed.output.rfind("pipe:", 0), 0u) << fed.output;

    // A child that fills its output before it reads a large input: neither side waits for the other.
    request.arguments = {"-c", "head -c 1000000 /dev/zero; cat | wc -c"};
    request.inputBytes = std::string(1000000, 'k');
    // Output is kept to the first ten bytes, all zeros from /dev/zero, and the run must still end
    // with success.
    request.outputLimit = 10;
    const auto both = child_process::run(request);
    EXPECT_TRUE(both.succeeded());
    EXPECT_EQ(both.output, std::string(10, '\0'));
}

TEST(ChildProcessTest, AChildThatClosesItsInputGivesTheWriteErrorNotASignal) {
    // More than a pipe holds, so writing is still going on when the child closes its end.
    child_process::Request request{"/bin/sh", {"-c", "exec 0<&-; sleep 0.2; printf done; exit 4"}, "", std::nullopt,
                                   Output::combined};
    request.input = child_process::Input::bytes;
    request.inputBytes = std::string(1000000, 'k');
    try {
        child_process::run(request);
        FAIL() << "the write should fail";
    } catch (const child_process::InputError& error) {
        EXPECT_EQ(error.errorNumber, EPIPE);
    }
    // Nothing was left pending for this thread either.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Whether the process runs (a zombie no longer does).
bool running(pid_t pid) {
    // A missing /proc entry gives empty text, and so false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second stat field is the command name in parentheses and may itself hold ')', so the
    // last one is used. The state letter follows after a space: in "1234 (sleep) Z", end+2 is 'Z'.
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

TEST(ChildProcessTest, KillsAChildThatOutlivesItsTimeoutWithWhatItStarted) {
    testing::TempHome home;
    const auto pidFile = (home.root() / "grandchild").string();
    // Each starts a process of its own first, then hangs still writing, silent with its
    // output closed, or not collected at all.
    const std::string grandchild = "sleep 30 & echo $! > " + pidFile + "; ";
    // Each case hangs in a different way: still holding captured output, with output closed, or
    // with output inherited. The timeout must fire in every one.
    const std::pair<std::string, Output> hung[] = {
        {grandchild + "printf early; exec sleep 30", Output::outputOnly},
        {grandchild + "exec >/dev/null; exec sleep 30", Output::combined},
        {grandchild + "exec sleep 30", Output::inherited},
    };
    for (const auto& [script, output] : hung) {
        SCOPED_TRACE(script);
        // Cleared so a pid left from the previous case cannot be read as this one's.
        std::filesystem::remove(pidFile);
        child_process::Request request{"/bin/sh", {"-c", script}, "", std::nullopt, output};
        request.timeout = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        const auto result = child_process::run(request);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_TRUE(result.timedOut);
        // A child ended by the timeout is reported as SIGKILL with timedOut set.
        EXPECT_EQ(result.signal, SIGKILL);
        EXPECT_FALSE(result.succeeded());
        // The grandchild was started before the hang. It must die too, which shows run kills what
        // the child started and not only the child.
        const pid_t leftBehind = std::atoi(testing::readAll(pidFile).c_str());
        ASSERT_GT(leftBehind, 0);
        // SIGKILL is delivered before kill returns; the exit itself may take a moment.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running(leftBehind) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(running(leftBehind));
        // Cleans up the grandchild if the check failed, so it does not linger.
        if (running(leftBehind)) ::kill(leftBehind, SIGKILL);
    }
    child_process::Request quick{"/bin/sh", {"-c", "printf done"}, "", std::nullopt, Output::combined};
    // A generous timeout leaves a quick child untouched and its output intact.
    quick.timeout = std::chrono::seconds(30);
    const auto result = child_process::run(quick);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "done");
}

}  // namespace
}  // namespace corvane
