/*
 * Runs the shared-route switch on top of RouteSwitchPlatform. run reads the recorded route first,
 * then either stops the proxy the PID file names or refuses when something else answers on the
 * port. launch then runs this program as a daemon and polls until a managed PID exists and the
 * port lists the model, and only then is the route saved. If the launch or the save fails, the
 * previous route is launched once more and the original exception is rethrown. SystemPlatform
 * binds each platform call to the real state store, PID file, probes, signals and clock.
 */
#include "cli/commands/route/route_switch.hpp"

#include <cerrno>
#include <ctime>

#include <signal.h>

#include "cli/commands/route/route_readiness.hpp"
#include "cli/commands/route/route_status_reporter.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/daemon/proxy_stop.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"

namespace corvane::cli::RouteSwitch {
namespace {

std::string portText(std::uint16_t port) { return std::to_string(port); }

// listedModels having a value means the port still answers with a model list. The graceful wait is
// up to gracefulPolls (100) tenth-second pauses, about 10 s, and the forced wait adds up to
// forcedPolls (50), about 5 s.
void stop(RouteSwitchPlatform& platform, pid_t pid, std::uint16_t port) {
    // False here means the PID no longer names a Corvane proxy or the stop request failed; the PID
    // file is then left in place.
    if (!platform.signalProxy(pid, SIGTERM)) throw ValidationError("Could not stop CLI-owned route");
    // The old proxy gives the port up at once and may still finish the exchanges it accepted:
    // only the port is waited for.
    for (int poll = 0; poll < gracefulPolls; ++poll) {
        if (!platform.listedModels(port)) break;
        platform.pause();
    }
    // SIGKILL is sent only when the port still lists models after the whole graceful wait.
    if (platform.listedModels(port)) {
        if (!platform.signalProxy(pid, SIGKILL)) {
            throw ValidationError("Previous CLI-owned route did not release port " + portText(port) +
                                  ", and force-stop failed");
        }
        for (int poll = 0; poll < forcedPolls; ++poll) {
            if (!platform.listedModels(port)) break;
            platform.pause();
        }
    }
    // The PID file is removed whether or not the port was released, before the final check.
    platform.removePidFile();
    if (platform.listedModels(port)) {
        throw ValidationError("Previous CLI-owned route did not release port " + portText(port));
    }
}

// Each override forwards to the matching store, probe or system call of this machine.
class SystemPlatform : public RouteSwitchPlatform {
public:
    std::optional<RouteSelection> recordedRoute() override { return RouteStateStore::load(); }
    void saveRoute(const RouteSelection& route) override { RouteStateStore::save(route); }
    std::optional<pid_t> managedProcess() override { return PidFile::read(); }
    void removePidFile() override { PidFile::remove(); }
    bool portAnswers(std::uint16_t port) override {
        return LocalProxyProbe::probe(port, routeProbeSeconds).reachable;
    }
    std::optional<std::set<std::string>> listedModels(std::uint16_t port) override {
        return RouteReadiness::models(port);
    }
    bool signalProxy(pid_t pid, int signal) override {
        // A PID in the file that now belongs to another process is never signalled.
        if (!PidFile::isCorvaneProxyProcess(pid)) return false;
        // One that drains already gives the port up without a second SIGTERM, which would cut its answers.
        if (signal == SIGTERM) return ProxyStop::request(pid) != ProxyStop::Request::failed;
        // Signals other than SIGTERM, such as SIGKILL, go straight to kill; 0 means it was
        // delivered.
        return ::kill(pid, signal) == 0;
    }
    // Combined output lets decodedOutput carry the child's error text when launch reports a failed
    // start.
    child_process::Result runSelf(const std::vector<std::string>& arguments) override {
        return child_process::run({CLIProxyRuntime::currentExecutablePath(), arguments, "", std::nullopt,
                                   child_process::Output::combined});
    }
    void pause() override {
        // An interrupted sleep just ends early; the next poll follows.
        const timespec tenth{0, 100'000'000};
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &tenth, nullptr);
    }
    dates::TimePoint now() override { return dates::now(); }
};

}  // namespace

// Example: provider "p", model "m1,m2", port 4000 gives start --provider p --model m1,m2 --port
// 4000 --daemon --json.
std::vector<std::string> launchArguments(const std::string& provider, const std::string& model, std::uint16_t port) {
    return {"start", "--provider", provider, "--model", model, "--port", portText(port), "--daemon", "--json"};
}

void launch(RouteSwitchPlatform& platform, const std::string& provider, const std::string& model,
            std::uint16_t port) {
    const auto result = platform.runSelf(launchArguments(provider, model, port));
    if (!result.succeeded()) throw ValidationError(result.decodedOutput());
    // Up to readinessPolls (100) polls, about 10 s. Both checks must pass, so a listener without a
    // PID file, or one that lists other models, does not count as ready.
    for (int poll = 0; poll < readinessPolls; ++poll) {
        if (platform.managedProcess() && RouteStatusReporter::servesModel(platform.listedModels(port), model)) return;
        platform.pause();
    }
    throw ValidationError("Route became reachable without the requested model and managed PID");
}

void run(RouteSwitchPlatform& platform, const std::string& provider, const std::string& model, std::uint16_t port) {
    // Read before anything is stopped, so the roll-back still knows the route that was running.
    const auto previous = platform.recordedRoute();
    if (const auto pid = platform.managedProcess()) {
        stop(platform, *pid, port);
    } else if (platform.portAnswers(port)) {
        throw ValidationError("Port " + portText(port) +
                              " is owned by the GUI or an unmanaged listener; refusing to stop it");
    }
    try {
        launch(platform, provider, model, port);
        // A failing save also enters the roll-back below.
        platform.saveRoute({provider, model, port, platform.now()});
    } catch (...) {
        // With no recorded route there is nothing to relaunch, and the port is left without a
        // proxy.
        if (previous) {
            try {
                launch(platform, previous->provider, previous->model, previous->port);
            } catch (...) {
                // The roll-back is one attempt; the switch's own failure is what is reported.
            }
        }
        // Rethrows the launch or save failure, never the roll-back's.
        throw;
    }
}

std::unique_ptr<RouteSwitchPlatform> systemPlatform() { return std::make_unique<SystemPlatform>(); }

}  // namespace corvane::cli::RouteSwitch
