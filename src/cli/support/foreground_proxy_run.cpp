#include "cli/support/foreground_proxy_run.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "cli/daemon/daemon_start_report.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/proxy_configuration_builder.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/engine/nio_proxy_server.hpp"
#include "core/format/error_text.hpp"
#include "core/format/uuid.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli {
namespace {

// How long a stopping proxy waits for open exchanges to finish their journal and log
// writes; `corvane stop` sends SIGKILL after three seconds, so it stays below that.
constexpr std::chrono::milliseconds shutdownDrainLimit{2000};

// The signal handler only writes a byte here; the main thread reads it and does the shutdown.
int shutdownPipe[2] = {-1, -1};

extern "C" void wakeForShutdown(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(shutdownPipe[1], &byte, 1);
    errno = savedErrno;
}

// Before the server starts: with no pipe the proxy could not be stopped cleanly.
void openShutdownPipe() {
    if (::pipe2(shutdownPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("Could not prepare signal handling: ") + std::strerror(errno));
    }
    // A burst of signals must never block the handler.
    ::fcntl(shutdownPipe[1], F_SETFL, ::fcntl(shutdownPipe[1], F_GETFL) | O_NONBLOCK);
}

void installSignalHandlers() {
    struct sigaction action{};
    action.sa_handler = wakeForShutdown;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void waitForShutdownSignal() {
    char byte = 0;
    for (;;) {
        const auto count = ::read(shutdownPipe[0], &byte, 1);
        if (count == 1) return;
        if (count < 0 && errno == EINTR) continue;
        // The write end never closes while the process runs; should it, wait for the end.
        for (;;) ::pause();
    }
}

// Stops accepting, lets the exchanges in flight write their journal events and log entries,
// then removes the PID file and leaves with status 0. A drain that takes too long is cut off.
[[noreturn]] void shutDown(NIOProxyServer& server, const std::shared_ptr<SessionStats>& stats,
                           CommandContext& context) {
    auto drained = std::make_shared<std::promise<void>>();
    auto finished = drained->get_future();
    try {
        std::thread([&server, stats, drained] {
            try {
                server.stop();
            } catch (const std::exception&) {
                // Already stopped: nothing is in flight.
            }
            stats->waitForJournal();
            drained->set_value();
        }).detach();
        finished.wait_for(shutdownDrainLimit);
    } catch (const std::system_error&) {
        // No thread for the drain: leave without it.
    }
    // Another proxy's file stays where it is.
    if (PidFile::read() == ::getpid()) PidFile::remove();
    context.out << std::flush;
    context.err << std::flush;
    std::fflush(nullptr);
    // Threads of the server may still run: no exit handlers or static destructors.
    ::_exit(0);
}

}  // namespace

void runForegroundProxy(const ForegroundProxyPlan& plan, const ResolvedProviderCredential& credential,
                        const std::shared_ptr<SecretsProvider>& secrets, CommandContext& context,
                        const ForegroundAnnouncement& announce) {
    const std::string statsSessionID = Uuid::random().upper();
    auto stats = std::make_shared<SessionStats>(SessionReportStore::defaultURL(), "cli", statsSessionID);
    stats->reset(false);

    const ProxyConfiguration proxyConfiguration =
        buildProxyConfiguration(plan, credential, *secrets, {stats, "cli", statsSessionID});

    DaemonStartReport::adoptFromEnvironment();
    openShutdownPipe();
    // Once started, it lives until the process ends (shutDown leaves by _exit).
    auto server = std::make_unique<NIOProxyServer>();
    std::uint16_t boundPort = 0;
    try {
        boundPort = server->start(proxyConfiguration);
    } catch (const std::exception& error) {
        CLIFailure failure("E003", std::string("Failed to start server: ") + errorText(error),
                           CLIProxyRuntime::bindFailureSuggestion(plan.port, error));
        DaemonStartReport::reportFailure({failure.code, failure.message, failure.suggestion});
        throw failure;
    }

    installSignalHandlers();
    // A proxy beside another one (a `serve` next to a running daemon) leaves that one's file alone.
    if (!PidFile::read()) PidFile::write(::getpid());
    DaemonStartReport::reportListening();
    announce(boundPort);
    context.out << std::flush;
    waitForShutdownSignal();
    shutDown(*server, stats, context);
}

}  // namespace corvane::cli
