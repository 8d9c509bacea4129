#pragma once
// Makes sure a proxy answers on the launch settings' port before the agent hands over to the
// engine: when none does, the command line is run as `start --daemon` and polled until it answers.
#include "core/agent_runtime/agent_launch_settings.hpp"
#include "core/platform/paths.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The text without leading and trailing white space and line breaks; nullopt when nothing is left.
std::optional<std::string> nonEmptyTrimmed(std::string_view text);
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text);

struct ProxyDaemonBootstrapResult {
    enum class Outcome { alreadyRunning, started };
    Outcome outcome = Outcome::alreadyRunning;
    std::optional<std::int64_t> modelCount;
    std::optional<bool> authenticationRequired;
    bool operator==(const ProxyDaemonBootstrapResult&) const = default;
};

std::string_view rawValue(ProxyDaemonBootstrapResult::Outcome outcome);

class ProxyDaemonBootstrapError : public std::runtime_error {
public:
    enum class Kind { credentialUnavailable, credentialReserved, cliFailed, readinessTimedOut, cliNotFound };

    static ProxyDaemonBootstrapError credentialUnavailable(std::string name);
    // The settings name one of Corvane's own secrets, which never goes upstream.
    static ProxyDaemonBootstrapError credentialReserved(std::string name);
    static ProxyDaemonBootstrapError cliFailed(std::int32_t status, std::string message);
    static ProxyDaemonBootstrapError readinessTimedOut(std::uint16_t port, std::optional<std::string> detail);
    static ProxyDaemonBootstrapError cliNotFound();

    Kind kind;
    std::string name;  // the credential's
    std::int32_t status = 0;
    std::string message;
    std::uint16_t port = 0;
    std::optional<std::string> detail;

    bool operator==(const ProxyDaemonBootstrapError& other) const;

private:
    ProxyDaemonBootstrapError(Kind kind, const std::string& description);
};

namespace CorvaneCLIExecutableLocator {

// Whether an executable file (not a folder) is at the path.
bool isExecutableFile(const std::filesystem::path& path);

// CORVANE_CLI_PATH, "corvane" beside the running executable, ~/.corvane/bin/corvane,
// /usr/local/bin/corvane: the first that `isExecutable` accepts, returned as it was built.
// Candidates equal after removing dot segments are looked at once.
std::optional<std::filesystem::path> locate(
    const EnvironmentMap& environment, const std::optional<std::filesystem::path>& currentExecutableURL,
    const std::filesystem::path& home,
    const std::function<bool(const std::filesystem::path&)>& isExecutable = isExecutableFile);

}  // namespace CorvaneCLIExecutableLocator

namespace ProxyDaemonBootstrapper {

// What the child's output may add to an error message.
inline constexpr std::size_t maxDiagnosticBytes = 8192;

struct Timing {
    double firstProbeSeconds = 1.5;
    int readinessProbes = 40;
    double readinessProbeSeconds = 0.3;
    std::chrono::milliseconds pauseAfterProbe{250};
};

// The arguments after the executable path.
std::vector<std::string> commandArguments(const AgentLaunchSettings& settings, bool credentialViaStandardInput);

// `environment` is both where the command line is looked for and the child's whole environment.
// Throws ProxyDaemonBootstrapError; errors of the secrets store, of starting the child and of
// writing its input are passed on as they are.
ProxyDaemonBootstrapResult ensureRunning(const AgentLaunchSettings& settings,
                                         const std::optional<std::filesystem::path>& cliURL,
                                         const EnvironmentMap& environment,
                                         const std::optional<std::filesystem::path>& currentExecutableURL,
                                         const std::filesystem::path& home, const Timing& timing = {});

}  // namespace ProxyDaemonBootstrapper
}  // namespace corvane
