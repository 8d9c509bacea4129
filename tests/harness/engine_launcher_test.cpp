// The hand-over run in forked children, so that a successful one replaces only the child.
#include "harness/core/error.hpp"
#include "harness/core/launch/engine_launcher.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace wayloft {
namespace {

using corvane::testing::readAll;
using corvane::testing::runInChild;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// Passing a null new set reads the calling thread's signal mask without changing it.
bool blocked(int number) {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return sigismember(&current, number) == 1;
}

// No flags are set and sa_mask is empty. SIG_IGN and SIG_DFL are passed as the handler to ignore a
// signal or restore its default.
void setDisposition(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

// Runs the hand-over in a child whose standard output goes to `output`; the child's status is
// the program's, or 90 when the hand-over threw.
int handOverInChild(const fs::path& program, const std::vector<std::string>& arguments, const Environment& environment,
                    const fs::path& output, const std::function<void()>& before = {}) {
    // runInChild runs the lambda in a forked child, so a successful exec replaces only that child.
    // The error text is written without a newline, so the output file holds exactly the message.
    return runInChild([&] {
        // O_TRUNC empties the shared output file on each call, so a case never reads text left by
        // the previous one.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
        // The before hook runs inside the child after the redirection, so its mask and disposition
        // changes never reach the test process.
        if (before) before();
        try {
            EngineLauncher::exec(program, arguments, environment);
        } catch (const WayloftError& error) {
            ::dprintf(1, "%s", error.what());
        }
        // The child gets here only when exec did not replace it; a thrown error's text is already
        // in the output file.
        return 90;
    });
}

TEST(EngineLauncherTest, FailuresLeaveTheCallerAsItWas) {
    TempHome home;
    const fs::path plain = home.root() / "engine";
    writeRaw(plain, "#!/bin/sh\nexit 0\n");
    // Mode 0644 leaves the script with no execute bit.
    fs::permissions(plain, fs::perms(0644));
    const fs::path folder = home.root() / "folder";
    fs::create_directories(folder);
    const fs::path output = home.root() / "out";
    struct Case {
        fs::path engine;
        std::string reason;
    };
    // The three targets are a file without an execute bit, a directory, and a path that does not
    // exist. Each case lists the system error text the launcher appends.
    for (const auto& [engine, reason] : {Case{plain, "Permission denied"}, Case{folder, "Permission denied"},
                                         Case{home.root() / "missing", "No such file or directory"}}) {
        int status = handOverInChild(engine, {"run"}, {}, output, [] {
            // Even root may not run a file without an execute bit.
            sigset_t set;
            // After rememberInheritedSignals, the child blocks SIGUSR1 and ignores SIGPIPE, so
            // exec has signal state to change before it fails.
            sigemptyset(&set);
            sigaddset(&set, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            EngineLauncher::rememberInheritedSignals();
            setDisposition(SIGPIPE, SIG_IGN);
        });
        // Status 90 means exec returned by throwing and the child carried on.
        EXPECT_EQ(status, 90);
        // The message is "Failed to launch executable at", then the path, a colon, and the reason.
        EXPECT_EQ(readAll(output), "Failed to launch executable at " + engine.string() + ": " + reason);
    }
    // In this process: the mask and dispositions come back.
    sigset_t set;
    // The same failure is repeated in the test process itself with SIGUSR2 blocked. After the
    // throw SIGUSR2 is still blocked, so a failed exec restores the caller's mask.
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    EXPECT_THROW(EngineLauncher::exec(plain, {}, {}), WayloftError);
    EXPECT_TRUE(blocked(SIGUSR2));
    // Unblocking SIGUSR2 keeps the mask from carrying into later tests in this process.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TEST(EngineLauncherTest, TheProgramStartsWithNoBlockedSignalsAndInheritedDispositions) {
    TempHome home;
    const fs::path output = home.root() / "status";
    // SIGHUP was ignored when the harness started and stays so; SIGPIPE was ignored later by
    // the harness itself and goes back to its default.
    int status = handOverInChild("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {}, output, [] {
        // SIGHUP is ignored before the signals are remembered and SIGPIPE is ignored after. exec
        // must restore the remembered state rather than keep the state current when it is called.
        setDisposition(SIGHUP, SIG_IGN);
        setDisposition(SIGPIPE, SIG_DFL);
        EngineLauncher::rememberInheritedSignals();
        setDisposition(SIGPIPE, SIG_IGN);
        // Every signal is blocked, so an empty SigBlk line proves exec cleared the whole mask.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    });
    // grep exits 0 only when it matched, so a zero status also means both lines were printed.
    ASSERT_EQ(status, 0) << readAll(output);
    const std::string text = readAll(output);
    EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
    auto at = text.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    // The ignored set is the 16 hex digits after the 8-character "SigIgn:\t" prefix. Signal n is
    // bit n-1, so SIGHUP is the lowest bit.
    const unsigned long long ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGHUP - 1))) << text;
    EXPECT_FALSE(ignored & (1ull << (SIGPIPE - 1))) << text;
}

TEST(EngineLauncherTest, ArgumentsAndEnvironmentPassWhole) {
    TempHome home;
    const fs::path output = home.root() / "env";
    // env prints its entire environment, so exactly these two lines prove the given environment
    // replaced the test's own. Values containing '=' and empty values pass unchanged.
    int status = handOverInChild("/usr/bin/env", {}, {{"A", "b=c=d"}, {"EMPTY", ""}}, output);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readAll(output), "A=b=c=d\nEMPTY=\n");
    // echo joins its arguments with single spaces. "a b" stays one argument, and the empty
    // argument shows up as the doubled space before "-x".
    status = handOverInChild("/bin/echo", {"a b", "", "-x"}, {}, output);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readAll(output), "a b  -x\n");
}

}  // namespace
}  // namespace wayloft
