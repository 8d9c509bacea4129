/*
 * Turns wlft into an OpenCode process: it checks the profile, finds the engine and a corvane
 * runtime with its launch route, prepares the runtime configuration, resolves the continuity
 * session, begins a session lease, builds the environment and hands over to the engine. The steps
 * run in a fixed order: checks and look-ups first, the folder change before the lease, and the
 * banner just before exec.
 */
#include "harness/cli/main.hpp"

#include "harness/core/continuity/navigator.hpp"
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/launch/branding.hpp"
#include "harness/core/launch/engine_launcher.hpp"
#include "harness/core/launch/runtime_configurator.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/session/session_manager.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace wayloft {
namespace fs = std::filesystem;
namespace {

// True when the engine is asked to resume: --continue, -c, --session or -s as separate words, or
// --session=value; it decides WLFT_THREAD_NEW.
bool continuesThread(const Arguments& arguments) {
    for (const auto& argument : arguments)
        if (argument == "--continue" || argument == "-c" || argument == "--session" || argument == "-s" ||
            argument.starts_with("--session="))
            return true;
    return false;
}

// The engine's `run` without its interactive mode: nobody watches, so the plug-in ends it when
// the route keeps failing instead of letting the engine retry for ever.
bool unattendedRun(const Arguments& engineArguments) {
    // Only when run is the first forwarded argument; run with -i or --interactive stays attended.
    if (engineArguments.empty() || engineArguments.front() != "run") return false;
    return !Main::contains(engineArguments, "--interactive") && !Main::contains(engineArguments, "-i");
}

void writeBanner() {
    // Colour depends on whether standard output is a terminal and whether NO_COLOR is set.
    const bool colored = Branding::shouldColorize(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR") != nullptr);
    const std::string_view banner = Branding::banner(colored);
    // One write, so the banner never interleaves with another writer's line.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, banner.data(), banner.size());
}

}  // namespace

void Main::launch(const Arguments& arguments, Services& services) {
    const WayloftPaths& paths = services.paths;
    // The profile option is checked before anything is looked up or written.
    std::optional<std::string> profile;
    // --profile with nothing after it fails; parseContextProfile is called only to check the
    // value, and its result is not kept.
    if (contains(arguments, "--profile")) {
        profile = option("--profile", arguments);
        if (!profile) throw WayloftError::commandFailed("--profile requires lean or full");
        parseContextProfile(*profile);
    }

    ProcessRunner runner;
    // The engine is located, and the corvane runtime and route are required, before any file is
    // prepared or any folder is changed.
    const fs::path engine = EngineManager(paths, runner).launchExecutable(engineOverride());
    CorvaneClient client(paths, runner);
    const CorvaneRuntime runtime = client.requireRuntime(CorvaneClient::launchRequirement);
    const AnyJSON routeStatus = client.launchRoute(runtime.url);

    // A relative --dir is read against the starting folder once, so the session, the folder
    // change, PWD and the lease all name the same path.
    const auto dir = option("--dir", arguments);
    const fs::path repository = dir ? standardizedPath(*dir) : fs::current_path();

    const WayloftRuntimeConfigurator configurator(paths);
    configurator.prepare();
    auto engineSession = option("--session", arguments);
    // --session is preferred over -s, and only the first occurrence of either is read.
    if (!engineSession) engineSession = option("-s", arguments);
    std::string notice;
    // resolve may fill notice, which is shown on standard error and does not stop the launch.
    const Uuid session = BearingsSession::resolve(paths, repository, engineSession,
                                                  contains(arguments, "--continue") || contains(arguments, "-c"),
                                                  contains(arguments, "--fork"), &notice);
    if (!notice.empty()) std::cerr << "wlft: " << notice << '\n';

    Environment base = processEnvironment();
    // Set only when --profile was given, so otherwise an inherited WLFT_PROFILE passes through
    // unchanged.
    if (profile) base["WLFT_PROFILE"] = *profile;
    if (contains(arguments, "--allow-unknown-images")) base["WLFT_ALLOW_UNKNOWN_IMAGES"] = "1";
    auto configuration = configurator.makeEnvironment(base, session, runtime.url, routeStatus);

    // The folder change must come before the lease and the exec, so the engine starts inside the
    // repository.
    if (::chdir(repository.c_str()) != 0)
        throw WayloftError::commandFailed("Unable to enter repository directory: " + repository.string());
    WayloftSessionManager sessions(paths, runner);
    const auto lease = sessions.begin(configuration.sessionID, repository, WayloftSessionMode::normal,
                                      WayloftHarness::opencode, std::nullopt, static_cast<std::int32_t>(::getpid()),
                                      std::chrono::system_clock::now(), configuration.projection);

    Environment environment = std::move(configuration.environment);
    // Lease variables overwrite configuration variables of the same name.
    for (auto& [name, value] : sessions.environment(lease)) environment[name] = value;
    environment["PWD"] = repository.string();
    environment["WLFT_THREAD_NEW"] = continuesThread(arguments) ? "0" : "1";
    environment["WLFT_EXECUTABLE"] = currentExecutablePath();
    const Arguments forwarded = engineArguments(arguments);
    // Erased otherwise, so no earlier WLFT_UNATTENDED value reaches an attended engine.
    if (unattendedRun(forwarded))
        environment["WLFT_UNATTENDED"] = "1";
    else
        environment.erase("WLFT_UNATTENDED");

    writeBanner();
    // The banner is written just before this call, after every step that can fail has passed.
    EngineLauncher::exec(engine, forwarded, environment);
}

}  // namespace wayloft
