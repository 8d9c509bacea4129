/*
 * Reads one line from the controlling terminal with echo off, keeping the terminal and the signal
 * handlers intact on every way out. A TerminalSession opens /dev/tty, saves its termios settings
 * and the current actions of seven interrupting signals, and installs a handler that only records
 * the signal. Its destructor puts the settings and actions back, then re-raises any signal
 * recorded meanwhile. readHiddenLine creates a session, turns echo off, writes the prompt and
 * reads byte by byte, then wipes its buffer before it returns or throws.
 */
#include "core/platform/terminal.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "core/platform/files.hpp"

namespace corvane::terminal {

namespace {

// Signals that would end or stop the process during the read; each one's action is replaced for
// the length of a session.
constexpr std::array<int, 7> interruptingSignals{SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
volatile std::sig_atomic_t receivedSignal = 0;

// Stores only the number; when several signals arrive, the last one is the one re-raised.
void noteSignal(int signal) { receivedSignal = signal; }

class TerminalSession {
public:
    TerminalSession() {
        fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw TerminalUnavailable("no controlling terminal");
        if (::tcgetattr(fd_, &saved_) != 0) {
            ::close(fd_);
            throw TerminalUnavailable("not a terminal");
        }
        // Cleared so that a signal recorded by an earlier session is not raised again by this
        // one's destructor.
        receivedSignal = 0;
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a signal must end the read
        // Each previous action is saved at the same index as its signal, so the destructor can
        // restore it one for one.
        for (std::size_t i = 0; i < interruptingSignals.size(); ++i)
            ::sigaction(interruptingSignals[i], &action, &savedActions_[i]);
    }

    // The terminal is restored before the handlers, so a re-raised signal that ends the process
    // leaves echo on; TCSAFLUSH also discards unread input.
    ~TerminalSession() {
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        ::close(fd_);
        for (std::size_t i = 0; i < interruptingSignals.size(); ++i)
            ::sigaction(interruptingSignals[i], &savedActions_[i], nullptr);
        // Deliver what arrived while we waited, now that the terminal is itself again.
        if (receivedSignal) ::raise(receivedSignal);
    }

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    void echoOff() {
        termios quiet = saved_;
        // ICANON stays set, so the driver's line editing still works and input arrives only once a
        // line is complete.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        quiet.c_lflag |= ICANON;
        // Should this throw, the session's destructor still restores the saved settings.
        if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) throw TerminalUnavailable("cannot turn echo off");
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    termios saved_{};
    std::array<struct sigaction, interruptingSignals.size()> savedActions_{};
};

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::string readHiddenLine(std::string_view prompt) {
    TerminalSession session;
    // Echo goes off first: input typed once the prompt shows is never flushed away.
    session.echoOff();
    files::writeAll(session.fd(), prompt);

    std::array<char, maxHiddenLineBytes + 1> buffer{};
    std::size_t kept = 0;
    bool failed = false;
    for (;;) {
        char byte;
        const ssize_t got = ::read(session.fd(), &byte, 1);
        if (got < 0) {
            // EINTR with no recorded signal is retried; an interrupting signal makes the read
            // fail, and the destructor then re-raises that signal.
            if (errno == EINTR && !receivedSignal) continue;
            failed = true;
            break;
        }
        // End of input ends the line just as a line break does; both \n and \r count as breaks.
        if (got == 0 || byte == '\n' || byte == '\r') break;
        // Bytes past the limit are still read and dropped. For example, with 5000 bytes typed, the
        // first 4095 are kept and the rest are consumed up to the break.
        if (kept < maxHiddenLineBytes) buffer[kept++] = byte;
    }
    // The typed line was not echoed, so neither was its line break.
    [[maybe_unused]] const ssize_t ignored = ::write(session.fd(), "\n", 1);
    // A failed read keeps nothing, so no partial line goes out with the exception.
    std::string line(buffer.data(), failed ? 0 : kept);
    // The whole buffer is wiped before both the return and the throw.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (failed) throw TerminalUnavailable("reading from the terminal failed");
    return line;
}

}  // namespace corvane::terminal
