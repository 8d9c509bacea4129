/*
 * Starts the managed agent adapter. It resolves the launch settings, refuses to go on unless the
 * installed runtime reports ready, makes sure the proxy daemon is running, gets the client
 * credential, builds the adapter's launch plan and replaces this process with it through execve.
 * Each step is written to the launch journal on a best-effort basis. Any exception becomes an
 * error code and a masked message, which goes to the journal and to stderr as one line before the
 * process exits with status 1.
 */
#include "agent/corvane_agent.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "core/agent_runtime/agent_launch_telemetry.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/agent_runtime/proxy_daemon_bootstrapper.hpp"
#include "core/format/error_text.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/spawn_setup.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

namespace corvane {

namespace {

// Thrown as the runtime error before any daemon is started, so a broken install never brings up a
// proxy.
constexpr const char* runtimeNotReady =
    "Install or repair Corvane Agent from Xcode Setup before starting a new conversation.";

// An empty path from the platform is passed on as no path at all, not as an empty one.
std::optional<std::filesystem::path> runningExecutable() {
    auto path = paths::currentExecutable();
    if (path.empty()) return std::nullopt;
    return path;
}

// A newly allocated NUL-terminated copy that lives until the process image is replaced.
char* lastingCopy(const std::string& text) {
    // Never freed: if execve succeeds the image is gone, and if it fails fail() ends the process.
    // On allocation failure it returns nullptr, which exec() checks.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

void CorvaneAgent::record(const std::string& name, const AgentLaunchSettings& settings,
                          const std::optional<std::string>& detail) {
    try {
        AgentLaunchTelemetry::record(AgentLaunchTelemetryEvent(name, dates::now(), settings, detail));
    } catch (...) {
        // The journal only serves diagnosis; a launch never fails because of it.
    }
}

// Anything that is neither a daemon nor an adapter error, including runtime and credential errors,
// falls to E4-LAUNCH.
std::string CorvaneAgent::errorCode(const std::exception& error) {
    if (dynamic_cast<const ProxyDaemonBootstrapError*>(&error)) return "E2-DAEMON";
    if (dynamic_cast<const AgentAdapterLaunchError*>(&error)) return "E4-RUNTIME";
    return "E4-LAUNCH";
}

std::string CorvaneAgent::errorMessage(const std::string& code, const std::exception& error) {
    // A daemon failure carries what `corvane start` printed: one line, credentials masked.
    if (code == "E2-DAEMON") return SensitiveTextSanitizer::sanitize(errorText(error), -1);
    return errorText(error);
}

std::string CorvaneAgent::adapterDetail(const AgentAdapterLaunchPlan& plan) {
    // The second argument names the adapter. A plan with fewer than two arguments is journaled as
    // "unknown adapter".
    return plan.arguments.size() >= 2 ? plan.arguments[1] : "unknown adapter";
}

// The masked text is used for both the journal and stderr. _Exit skips atexit handlers and static
// destructors, and this never returns.
void CorvaneAgent::fail(const std::string& code, const std::string& message, const AgentLaunchSettings& settings) {
    const std::string shown = SensitiveTextSanitizer::mask(message);
    record("launcher_failed", settings, code + ": " + shown);
    const std::string line = "Corvane Agent error [" + code + "]: " + shown + "\n";
    // One write, so the line is never interleaved with another writer's.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

void CorvaneAgent::exec(const AgentAdapterLaunchPlan& plan, const AgentLaunchSettings& settings) {
    // execve needs both arrays to end in a null pointer, so each gets one slot more than the plan.
    std::vector<char*> arguments;
    arguments.reserve(plan.arguments.size() + 1);
    for (const auto& argument : plan.arguments) arguments.push_back(lastingCopy(argument));
    arguments.push_back(nullptr);

    // The map is already in byte order of its names.
    std::vector<char*> environment;
    environment.reserve(plan.environment.size() + 1);
    for (const auto& [name, value] : plan.environment) environment.push_back(lastingCopy(name + "=" + value));
    environment.push_back(nullptr);

    // end() - 1 leaves the terminating nullptr out of the check, so only a failed copy counts.
    const bool copied = std::none_of(arguments.begin(), arguments.end() - 1, [](char* p) { return !p; }) &&
                        std::none_of(environment.begin(), environment.end() - 1, [](char* p) { return !p; });
    if (copied) {
        // The engine starts with default signal actions and none blocked, whatever this process set on the way.
        restoreDefaultSignalsForExec();
        ::execve(plan.executable.c_str(), arguments.data(), environment.data());
    } else {
        // Makes a failed copy report as out of memory through the same path as a failed execve.
        errno = ENOMEM;
    }
    // Reached only if copying or execve failed. errno is saved before strerror and the string
    // building can change it.
    const int error = errno;
    const char* text = std::strerror(error);
    fail("E4-EXEC", std::string("Could not launch the managed adapter: ") + (text ? text : "error " + std::to_string(error)),
         settings);
}

void CorvaneAgent::main() {
    // Resolved outside the try so that every failure below can still be journaled and reported
    // with these settings.
    const AgentLaunchSettings settings = AgentLaunchSettings::resolve();
    record("launcher_started", settings);
    try {
        const auto home = paths::homeDirectory();
        const AgentRuntimeManager runtime{ManagedAgentRuntimeLayout::standard(home), AgentRuntimeRelease::pinned(),
                                          AgentRuntimeManager::currentArchitecture()};
        if (!runtime.status().isReady()) throw AgentRuntimeManagerError::installedRuntimeInvalid(runtimeNotReady);

        const auto bootstrap = ProxyDaemonBootstrapper::ensureRunning(settings, std::nullopt, processEnvironment(),
                                                                      runningExecutable(), home);
        record(bootstrap.outcome == ProxyDaemonBootstrapResult::Outcome::started ? "proxy_started"
                                                                                 : "proxy_already_running",
               settings);

        const auto store = SecretsProviderFactory::make();
        // Whether a credential is needed follows what the bootstrap found about the daemon's
        // authentication.
        const std::string credential = LocalProxyCredential::resolveForClient(bootstrap.authenticationRequired, *store);

        const auto plan = AgentAdapterLaunchPlan::make(settings, credential, ManagedAgentRuntimeLayout::standard(home),
                                                       processEnvironment(), home);
        record("adapter_exec", settings, adapterDetail(plan));
        // On success exec() does not return. On failure it ends the process with E4-EXEC, so the
        // catch blocks never see exec errors.
        exec(plan, settings);
    } catch (const std::exception& error) {
        const auto code = errorCode(error);
        fail(code, errorMessage(code, error), settings);
    } catch (...) {
        // Exceptions not derived from std::exception carry no text, so a fixed message is used.
        fail("E4-LAUNCH", "Unknown error.", settings);
    }
}

}  // namespace corvane
