#pragma once
// Switching the shared route: stop the CLI-owned daemon, start one for the new route, wait
// until it serves the model, record the route; on a failed start put the previous route back.
// The caller holds route.lock. Everything it does to processes, the port, the clock and the
// files goes through RouteSwitchPlatform, so the sequence is tested against a fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "cli/support/route_state_store.hpp"
#include "core/platform/child_process.hpp"

namespace corvane::cli {

class RouteSwitchPlatform {
public:
    virtual ~RouteSwitchPlatform() = default;
    virtual std::optional<RouteSelection> recordedRoute() = 0;
    virtual void saveRoute(const RouteSelection& route) = 0;
    // The live CLI-owned proxy the PID file names.
    virtual std::optional<pid_t> managedProcess() = 0;
    virtual void removePidFile() = 0;
    // Whether something answers GET /v1/models with 200 within the probe's time.
    virtual bool portAnswers(std::uint16_t port) = 0;
    virtual std::optional<std::set<std::string>> listedModels(std::uint16_t port) = 0;
    // Signals `pid` only while it is still this user's proxy; false when it is not or the signal fails.
    // SIGTERM to a proxy that already drains is left unsent (true).
    virtual bool signalProxy(pid_t pid, int signal) = 0;
    // Runs this program with the arguments, output and error collected together. Throws on a failed start.
    virtual child_process::Result runSelf(const std::vector<std::string>& arguments) = 0;
    // One tenth of a second on the monotonic clock.
    virtual void pause() = 0;
    virtual dates::TimePoint now() = 0;
};

namespace RouteSwitch {

inline constexpr int gracefulPolls = 100;
inline constexpr int forcedPolls = 50;
inline constexpr int readinessPolls = 100;

// "start --provider P --model M --port N --daemon --json"
std::vector<std::string> launchArguments(const std::string& provider, const std::string& model, std::uint16_t port);

// Starts the daemon for the route and waits until it serves the model. Throws ValidationError
// (the child's own output when it fails) or the start failure.
void launch(RouteSwitchPlatform& platform, const std::string& provider, const std::string& model,
            std::uint16_t port);

// The whole switch. Throws ValidationError or the failure of the start or the save.
void run(RouteSwitchPlatform& platform, const std::string& provider, const std::string& model, std::uint16_t port);

// The platform of this machine.
std::unique_ptr<RouteSwitchPlatform> systemPlatform();

}  // namespace RouteSwitch
}  // namespace corvane::cli
