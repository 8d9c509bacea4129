/*
 * Runs a program with a pseudo-terminal as its terminal and plays through a script of exchanges.
 * Each exchange waits for given text, then types a reply and optionally ^D. All output goes into
 * one transcript, and one thirty-second deadline covers the whole conversation. Afterwards the
 * remaining output is drained until the program closes its terminal, and its exit status is
 * collected.
 */
#include "support/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/child_process.hpp"

namespace corvane::testing {

namespace {

// A guard against a program that never answers; the tests assert nothing about time.
constexpr auto conversationLimit = std::chrono::seconds(30);

// Reads what is there until `until` appears in the transcript or the deadline passes; false then.
bool readUntil(int master, std::string& transcript, const std::string& until,
               std::chrono::steady_clock::time_point deadline) {
    // An empty until means read until the terminal closes or the deadline passes.
    while (until.empty() || transcript.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A poll timeout or interruption loops back to the deadline check.
        if (ready <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // This counts as success only when draining; a close while waiting for text is a failure.
        if (n <= 0) return until.empty();  // the program closed its terminal
        transcript.append(buffer, static_cast<std::size_t>(n));
        if (until.empty()) continue;
    }
    return true;
}

}  // namespace

TerminalResult runOnTerminal(const std::vector<std::string>& argv, const std::vector<TerminalExchange>& exchanges,
                             const std::map<std::string, std::optional<std::string>>& environment) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
    // ptsname's result is copied into a string before anything else can overwrite it.
    const std::string slavePath = ::ptsname(master);

    SpawnSetup setup;
    setup.terminal = slavePath;
    setup.environment = environment;
    int pid = -1;
    try {
        pid = spawnProcess(argv, setup);
    } catch (...) {
        ::close(master);
        // Closes the master before rethrowing, so a failed spawn does not leak it.
        throw;
    }

    TerminalResult result;
    const auto deadline = std::chrono::steady_clock::now() + conversationLimit;
    for (const auto& exchange : exchanges) {
        // When expected text never appears, the remaining exchanges are skipped.
        if (!readUntil(master, result.transcript, exchange.waitFor, deadline)) {
            result.completed = false;
            break;
        }
        if (!exchange.send.empty() &&
            ::write(master, exchange.send.data(), exchange.send.size()) != static_cast<ssize_t>(exchange.send.size()))
            throw std::runtime_error("could not type");
        if (exchange.endOfInput) {
            // In canonical mode, ^D means end of input only when typed at the start of a line.
            const char endOfFile = 4;  // ^D at the start of a line
            if (::write(master, &endOfFile, 1) != 1) throw std::runtime_error("could not type");
        }
    }
    // Killing the child lets the drain and the wait below finish.
    if (!result.completed) ::kill(pid, SIGKILL);
    // Collects the output that remains; the result is ignored because a kill or the deadline can
    // end it too.
    readUntil(master, result.transcript, "", deadline);
    result.exitStatus = waitProcess(pid);
    ::close(master);
    return result;
}

}  // namespace corvane::testing
