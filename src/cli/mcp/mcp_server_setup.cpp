#include "cli/mcp/mcp_server_setup.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/tool_catalogue.hpp"
#include "cli/support/shutdown_signals.hpp"
#include "cli/version.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli::mcp::MCPServerSetup {
namespace {

// How long the end of the server waits for its proxies to record what they cut.
constexpr std::chrono::seconds proxyEndLimit{2};

// Waits for the queued journal writes until `deadline`; a slow disk does not hold the exit.
void finishJournal(const std::shared_ptr<SessionStats>& stats, std::chrono::steady_clock::time_point deadline) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    try {
        std::thread([stats, finished] {
            stats->waitForJournal();
            finished->set_value();
        }).detach();
        done.wait_until(deadline);
    } catch (const std::system_error&) {
        // No thread to wait with: leave without waiting.
    }
}

// The protocol keeps the standard streams to itself: descriptors 0 and 1 become /dev/null and
// standard error, so a child a tool starts, or a stray write, never reads or corrupts a message.
std::pair<int, int> takeProtocolStreams() {
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (input < 0 || output < 0) throw std::runtime_error("Could not start the MCP transport on stdio.");
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::close(nothing);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return {input, output};
}

}  // namespace

const std::string& instructions() {
    static const std::string text =
        "Corvane routes Xcode Agent Mode requests through alternative AI providers.\n"
        "\n"
        "Typical workflow:\n"
        "1. preflight \u2014 inspect auth, proxy, Xcode config, blockers, and next_actions\n"
        "2. auth_set \u2014 only when preflight reports missing auth and the user supplied a key; requires "
        "allow_secret_write: true\n"
        "3. proxy_start or proxy_restart \u2014 start or update the local proxy\n"
        "4. Ask the user before changing Xcode Agent routing. MCP Xcode config writes are disabled unless the user "
        "starts MCP with CORVANE_MCP_ALLOW_XCODE_CONFIG=1.\n"
        "5. xcode_config_install \u2014 only after the user explicitly confirms the persistent routing change and the "
        "call includes allow_xcode_config_write: true\n"
        "6. verify_routing \u2014 confirm local /v1/models and Xcode config state\n"
        "7. Tell the user to quit and relaunch Xcode\n"
        "\n"
        "Important:\n"
        "- proxy_stop does not remove Xcode config. Use xcode_config_remove only after the user explicitly confirms "
        "they want direct Anthropic routing restored.\n"
        "- Use proxy_restart instead of proxy_start when changing provider/model on an already running proxy.\n"
        "- Xcode config changes require quitting and relaunching Xcode.\n"
        "- verify_routing v1 is local-only and never sends a real upstream completion request.";
    return text;
}

ServerIdentity identity() { return {"corvane", "Corvane", std::string(version), instructions()}; }

void run(const SessionDefaults& defaults) {
    auto proxyState = std::make_shared<ProxyState>();
    auto gate = std::make_shared<LifecycleGate>();
    const std::vector<ToolEntry> table(registeredTools().begin(), registeredTools().end());
    auto dispatcher = std::make_shared<ToolDispatcher>(table, defaults, proxyState, gate);

    StdioServer server(
        identity(), [] { return toolCatalogue(); },
        [dispatcher](std::string_view name, ToolArguments arguments) { return dispatcher->call(name, arguments); });

    // A client that goes away must end the server through EPIPE, not kill it mid-write.
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, startLine.data(), startLine.size());

    const auto [input, output] = takeProtocolStreams();
    // Hosts end stdio servers with SIGTERM, a closed terminal sends SIGHUP: either ends the input.
    ShutdownSignals::prepare();
    ShutdownSignals::install();
    const auto deadline = server.run(input, output, endOfInputDrainLimit, ShutdownSignals::readEnd());
    // A proxy running or still draining ends with the server; what it cuts is journalled as cut.
    proxyState->endAll(std::max(deadline, std::chrono::steady_clock::now() + proxyEndLimit));
    finishJournal(proxyState->sessionStats, deadline);
    server.closeOutput();
    // _exit skips the exit handlers: a log prune under way must not leave its copy behind.
    InputOutputLoggingRecorder::stopScheduledPrunes();
    std::fflush(nullptr);
    // Calls past the bound and a running proxy may still hold threads: no destructors.
    ::_exit(0);
}

}  // namespace corvane::cli::mcp::MCPServerSetup
