/*
 * Turns SIGINT, SIGTERM and SIGHUP into a byte on a non-blocking pipe that a command's loop can
 * wait on beside its other descriptors. prepare must run before install, or the handler has no
 * pipe to write to.
 */
#include "cli/support/shutdown_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::cli::ShutdownSignals {
namespace {

int shutdownPipe[2] = {-1, -1};

extern "C" void wakeForShutdown(int) {
    // errno is saved and restored because the handler may interrupt code between a failing call
    // and its errno check.
    const int savedErrno = errno;
    [[maybe_unused]] const auto written = ::write(shutdownPipe[1], &signalled, 1);
    errno = savedErrno;
}

}  // namespace

void prepare() {
    if (shutdownPipe[0] >= 0) return;
    if (::pipe2(shutdownPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("Could not prepare signal handling: ") + std::strerror(errno));
    }
    // A burst of signals must never block the handler.
    ::fcntl(shutdownPipe[1], F_SETFL, ::fcntl(shutdownPipe[1], F_GETFL) | O_NONBLOCK);
}

void install() {
    struct sigaction action{};
    action.sa_handler = wakeForShutdown;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes most system calls the signal interrupts instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int readEnd() { return shutdownPipe[0]; }

void post(char byte) { [[maybe_unused]] const auto written = ::write(shutdownPipe[1], &byte, 1); }

}  // namespace corvane::cli::ShutdownSignals
