#include "cli/support/foreground_proxy_run.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "cli/daemon/daemon_start_report.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/daemon/proxy_stop.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/proxy_configuration_builder.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "cli/support/shutdown_signals.hpp"
#include "core/engine/proxy_server.hpp"
#include "core/format/error_text.hpp"
#include "core/format/uuid.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli {
namespace {

// After a forced end (the drain limit passed, or a second signal) the open exchanges' journal and
// log writes, for at most this long.
constexpr std::chrono::milliseconds journalLimit{2000};
// The process ends by itself within this long of its first signal, before `stop` would kill it.
constexpr auto shutdownLimit = ProxyServer::drainLimit + ProxyServer::stopGracePeriod + journalLimit +
                               std::chrono::seconds(1);
static_assert(shutdownLimit < ProxyStop::endLimit);

// What the shutdown pipe carries besides a signal: the end of the drain.
constexpr char drainedByte = 2;
static_assert(drainedByte != ShutdownSignals::signalled);

// The next byte on the shutdown pipe, or none once `until` has passed (never, without one).
std::optional<char> nextShutdownByte(std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
        int timeout = -1;
        if (until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            timeout = static_cast<int>(left.count());
        }
        pollfd readable{ShutdownSignals::readEnd(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::nullopt;
        char byte = 0;
        const auto count = ::read(ShutdownSignals::readEnd(), &byte, 1);
        if (count == 1) return byte;
        if (count < 0 && errno == EINTR) continue;
        // The write end never closes while the process runs; should it, wait for the end.
        for (;;) ::pause();
    }
}

// The one way out of a foreground proxy.
[[noreturn]] void leave(CommandContext& context) {
    // _exit skips the exit handlers: a log prune under way must not leave its copy behind.
    InputOutputLoggingRecorder::stopScheduledPrunes();
    context.out << std::flush;
    context.err << std::flush;
    std::fflush(nullptr);
    // Threads of the server may still run: no exit handlers or static destructors.
    ::_exit(0);
}

// Named as draining first, so that no command signals it again; then the server's one stop
// routine gives up the port and the PID file, lets the exchanges in flight finish and write their
// journal events and log entries, and ends what is left as cut. A second signal ends the drain at
// once (what it cuts is still recorded).
[[noreturn]] void shutDown(ProxyServer& server, const std::shared_ptr<SessionStats>& stats,
                           CommandContext& context) {
    ProxyStop::markDraining();
    const auto until = std::chrono::steady_clock::now() + shutdownLimit;
    const auto finish = [&server, stats](std::chrono::milliseconds limit) {
        // Another proxy's file stays where it is.
        server.shutDown(limit, [] { PidFile::release(::getpid()); });
        stats->waitForJournal();
    };
    try {
        std::thread([finish] {
            finish(ProxyServer::drainLimit);
            ShutdownSignals::post(drainedByte);
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the drain: end now, still recording what is cut.
        finish(std::chrono::milliseconds::zero());
        leave(context);
    }
    for (auto byte = nextShutdownByte(until); byte && *byte != drainedByte; byte = nextShutdownByte(until)) {
        server.endNow();
    }
    leave(context);
}

}  // namespace

void runForegroundProxy(const ForegroundProxyPlan& plan, const ResolvedProviderCredential& credential,
                        const std::shared_ptr<SecretsProvider>& secrets, CommandContext& context,
                        const ForegroundAnnouncement& announce) {
    const std::string statsSessionID = Uuid::random().upper();
    auto stats = std::make_shared<SessionStats>(SessionReportStore::defaultURL(), "cli", statsSessionID);
    stats->reset(false);

    DaemonStartReport::adoptFromEnvironment();
    const ProxyConfiguration proxyConfiguration = [&] {
        try {
            return buildProxyConfiguration(plan, credential, *secrets, {stats, "cli", statsSessionID});
        } catch (const std::exception& error) {
            // Before any bind (a key store that cannot give the local credential): a daemon's
            // launcher says so at once rather than after its readiness rounds.
            DaemonStartReport::reportFailure({"E012", errorText(error), std::nullopt});
            throw;
        }
    }();
    ShutdownSignals::prepare();
    // Once started, it lives until the process ends (shutDown leaves by _exit).
    auto server = std::make_unique<ProxyServer>();
    std::uint16_t boundPort = 0;
    try {
        boundPort = server->start(proxyConfiguration);
    } catch (const std::exception& error) {
        CLIFailure failure("E003", std::string("Failed to start server: ") + errorText(error),
                           CLIProxyRuntime::bindFailureSuggestion(plan.port, error));
        DaemonStartReport::reportFailure({failure.code, failure.message, failure.suggestion});
        throw failure;
    }

    // Ctrl-C, `stop`, a route switch and a closed terminal all end the proxy the same way.
    ShutdownSignals::install();
    // A proxy beside another one (a `serve` next to a running daemon) leaves that one's file alone.
    if (!PidFile::read()) PidFile::write(::getpid());
    DaemonStartReport::reportListening();
    announce(boundPort);
    context.out << std::flush;
    while (nextShutdownByte(std::nullopt) != ShutdownSignals::signalled) {
    }
    shutDown(*server, stats, context);
}

}  // namespace corvane::cli
