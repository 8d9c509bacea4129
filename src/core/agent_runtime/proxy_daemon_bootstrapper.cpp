/*
 * Starts the local proxy daemon only when none already answers on the configured port.
 * ensureRunning first probes the port. When nothing answers, it finds the command-line executable,
 * resolves the optional upstream credential and runs the executable with `start --daemon`, passing
 * the key on standard input. It then polls the port until it answers or the attempts run out.
 * Every failure in this path is a typed ProxyDaemonBootstrapError, built by factories that fill
 * only the fields their kind uses. The locator supplies the executable when the caller gives none.
 */
#include "core/agent_runtime/proxy_daemon_bootstrapper.hpp"

#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/format/text.hpp"
#include "core/platform/child_process.hpp"
#include "core/secrets/secret_key.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

#include <algorithm>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

using Kind = ProxyDaemonBootstrapError::Kind;

// The credential to hand over, or nullopt when the settings name none.
std::optional<std::string> credentialFor(const AgentLaunchSettings& settings) {
    // A missing or whitespace-only key name means no credential: the child then gets no
    // --key-stdin flag and no input.
    const auto name = nonEmptyTrimmed(settings.credentialKey);
    if (!name) return std::nullopt;
    // The local proxy credential and the log key stay on this machine, whatever the file says.
    if (*name == SecretKey::masterKey || *name == SecretKey::inputOutputLoggingKey)
        throw ProxyDaemonBootstrapError::credentialReserved(*name);
    // A missing or whitespace-only stored value throws rather than returning nullopt, so a named
    // key never leads to a keyless daemon.
    const auto stored = SecretsProviderFactory::make()->get(*name);
    auto value = nonEmptyTrimmed(stored);
    if (!value) throw ProxyDaemonBootstrapError::credentialUnavailable(*name);
    // The value is trimmed; ensureRunning appends the newline when it writes the value to the
    // child.
    return value;
}

// Flattens the map into NAME=value strings, in the map's iteration order; these strings are the
// child's entire environment.
std::vector<std::string> environmentEntries(const EnvironmentMap& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    return entries;
}

// Copies only the model count and the authentication flag; the probe's reachable flag and error
// message are dropped.
ProxyDaemonBootstrapResult resultOf(ProxyDaemonBootstrapResult::Outcome outcome, const ProxyProbeResult& probe) {
    return {outcome, probe.modelCount, probe.authenticationRequired};
}

}  // namespace

// Example: "  key \n" gives "key", while "   " or "" gives nullopt.
std::optional<std::string> nonEmptyTrimmed(std::string_view text) {
    std::string result = text::trimmed(text);
    if (result.empty()) return std::nullopt;
    return result;
}

// An absent optional stays nullopt without trimming.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
    return text ? nonEmptyTrimmed(std::string_view(*text)) : std::nullopt;
}

// Every outcome other than started maps to "alreadyRunning".
std::string_view rawValue(ProxyDaemonBootstrapResult::Outcome outcome) {
    return outcome == ProxyDaemonBootstrapResult::Outcome::started ? "started" : "alreadyRunning";
}

// The description becomes what(); the factories below set their kind's fields after construction.
ProxyDaemonBootstrapError::ProxyDaemonBootstrapError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind(kind) {}

// The name appears in the message and is also kept in its own field, so callers and operator== can
// compare it.
ProxyDaemonBootstrapError ProxyDaemonBootstrapError::credentialUnavailable(std::string name) {
    ProxyDaemonBootstrapError error(Kind::credentialUnavailable,
                                    "The selected custom provider credential is unavailable in Keychain (" + name +
                                        "). Open Corvane and save its API key again.");
    error.name = std::move(name);
    return error;
}

ProxyDaemonBootstrapError ProxyDaemonBootstrapError::credentialReserved(std::string name) {
    ProxyDaemonBootstrapError error(Kind::credentialReserved,
                                    "The selected custom provider credential (" + name +
                                        ") is reserved for Corvane's own secrets and is never sent upstream. Open "
                                        "Corvane and save its API key again.");
    error.name = std::move(name);
    return error;
}

// Example: status 2 with message "bad port" gives "Corvane CLI could not start the proxy (exit 2):
// bad port".
ProxyDaemonBootstrapError ProxyDaemonBootstrapError::cliFailed(std::int32_t status, std::string message) {
    ProxyDaemonBootstrapError error(Kind::cliFailed, "Corvane CLI could not start the proxy (exit " +
                                                         std::to_string(status) + "): " + message);
    error.status = status;
    error.message = std::move(message);
    return error;
}

// The detail is the last probe's error message; when it is nullopt, the " Last probe:" suffix is
// left off.
ProxyDaemonBootstrapError ProxyDaemonBootstrapError::readinessTimedOut(std::uint16_t port,
                                                                       std::optional<std::string> detail) {
    std::string description = "Corvane did not become reachable on port " + std::to_string(port) + " in time.";
    if (detail) description += " Last probe: " + *detail;
    ProxyDaemonBootstrapError error(Kind::readinessTimedOut, description);
    error.port = port;
    error.detail = std::move(detail);
    return error;
}

ProxyDaemonBootstrapError ProxyDaemonBootstrapError::cliNotFound() {
    return ProxyDaemonBootstrapError(Kind::cliNotFound,
                                     "Corvane CLI was not found. Reinstall Corvane Agent support from the app.");
}

// Compares the kind and the payload fields, not the what() text.
bool ProxyDaemonBootstrapError::operator==(const ProxyDaemonBootstrapError& other) const {
    return kind == other.kind && name == other.name && status == other.status && message == other.message &&
           port == other.port && detail == other.detail;
}

namespace CorvaneCLIExecutableLocator {

// stat follows links. Directories are rejected even though access(X_OK) succeeds on a searchable
// directory.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> locate(const EnvironmentMap& environment,
                                            const std::optional<std::filesystem::path>& currentExecutableURL,
                                            const std::filesystem::path& home,
                                            const std::function<bool(const std::filesystem::path&)>& isExecutable) {
    // The push order is the search priority. An empty CORVANE_CLI_PATH is skipped, not tried as
    // the current directory.
    std::vector<std::filesystem::path> candidates;
    if (auto found = environment.find("CORVANE_CLI_PATH"); found != environment.end() && !found->second.empty())
        candidates.emplace_back(found->second);
    if (currentExecutableURL) candidates.push_back(currentExecutableURL->parent_path() / "corvane");
    candidates.push_back(home / ".corvane" / "bin" / "corvane");
    candidates.emplace_back("/usr/local/bin/corvane");

    std::vector<std::filesystem::path> tested;
    for (const auto& candidate : candidates) {
        // Duplicates are found on the lexically normal form, so "/a/./corvane" and "/a/corvane"
        // are tested once; the predicate sees that normal form, but the candidate is returned as
        // it was built.
        const auto standardized = candidate.lexically_normal();
        if (std::find(tested.begin(), tested.end(), standardized) != tested.end()) continue;
        tested.push_back(standardized);
        if (isExecutable(standardized)) return candidate;
    }
    return std::nullopt;
}

}  // namespace CorvaneCLIExecutableLocator

namespace ProxyDaemonBootstrapper {

// Example: port 8080, provider "p", nothing else and a credential give: start --daemon --port 8080
// --json --provider p --key-stdin --prompt-caching followed by the mode word.
std::vector<std::string> commandArguments(const AgentLaunchSettings& settings, bool credentialViaStandardInput) {
    std::vector<std::string> arguments{"start", "--daemon", "--port", std::to_string(settings.port), "--json"};
    const auto addOption = [&](const char* option, const std::optional<std::string>& value) {
        // Blank or absent values drop both the option and its value, so the CLI never receives an
        // empty argument.
        if (auto trimmed = nonEmptyTrimmed(value)) {
            arguments.emplace_back(option);
            arguments.push_back(std::move(*trimmed));
        }
    };
    addOption("--provider", settings.providerID);
    addOption("--upstream-url", settings.upstreamURL);
    addOption("--model", settings.modelID);
    // The flag goes with the key bytes written below, so the CLI reads standard input only when
    // something is there.
    if (credentialViaStandardInput) arguments.emplace_back("--key-stdin");
    arguments.emplace_back("--prompt-caching");
    arguments.emplace_back(rawValue(settings.promptCachingMode));
    return arguments;
}

ProxyDaemonBootstrapResult ensureRunning(const AgentLaunchSettings& settings,
                                         const std::optional<std::filesystem::path>& cliURL,
                                         const EnvironmentMap& environment,
                                         const std::optional<std::filesystem::path>& currentExecutableURL,
                                         const std::filesystem::path& home, const Timing& timing) {
    using Outcome = ProxyDaemonBootstrapResult::Outcome;
    // A reachable port means a proxy is already serving; nothing is started and the secrets store
    // is not touched.
    const auto first = LocalProxyProbe::probe(settings.port, timing.firstProbeSeconds);
    if (first.reachable) return resultOf(Outcome::alreadyRunning, first);

    // An explicit cliURL skips the search and is not checked for being executable.
    const auto cli = cliURL ? cliURL : CorvaneCLIExecutableLocator::locate(environment, currentExecutableURL, home);
    if (!cli) throw ProxyDaemonBootstrapError::cliNotFound();
    // This runs after the executable lookup, so a missing executable is reported as cliNotFound
    // before any credential error.
    const auto credential = credentialFor(settings);

    child_process::Request request;
    request.executable = *cli;
    request.arguments = commandArguments(settings, credential.has_value());
    request.environment = environmentEntries(environment);
    // Output is captured only so a failure can report it, capped at maxDiagnosticBytes.
    request.output = child_process::Output::combined;
    request.outputLimit = maxDiagnosticBytes;
    // Without a key the child gets nothing to read: the caller's input (Xcode's protocol pipe
    // in the launcher) must not be held open by the daemon for its whole life.
    request.input = credential ? child_process::Input::bytes : child_process::Input::none;
    // The newline ends the key line that --key-stdin reads.
    if (credential) request.inputBytes = *credential + "\n";
    const auto ran = child_process::run(request);

    if (ran.exitStatus != 0) {
        // Output is repaired to valid UTF-8 and trimmed; empty output is replaced by a fixed
        // placeholder.
        const std::string text = text::trimmed(text::repairUtf8(ran.output));
        throw ProxyDaemonBootstrapError::cliFailed(ran.exitStatus, text.empty() ? "No diagnostic output." : text);
    }

    // With the default Timing, 40 rounds of up to 0.3 s of probing plus a 250 ms pause wait about
    // 22 s at most; the pause also follows the last probe.
    std::optional<std::string> lastError;
    for (int attempt = 0; attempt < timing.readinessProbes; ++attempt) {
        const auto probe = LocalProxyProbe::probe(settings.port, timing.readinessProbeSeconds);
        if (probe.reachable) return resultOf(Outcome::started, probe);
        // Each failed probe overwrites this value, even with nullopt, so only the final probe's
        // message is reported.
        lastError = probe.errorMessage;
        std::this_thread::sleep_for(timing.pauseAfterProbe);
    }
    // A readinessProbes value of zero or less reaches this line at once, with no detail.
    throw ProxyDaemonBootstrapError::readinessTimedOut(settings.port, lastError);
}

}  // namespace ProxyDaemonBootstrapper
}  // namespace corvane
