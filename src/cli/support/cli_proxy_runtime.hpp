#pragma once
// Running the proxy as a detached daemon, and finding the proxy processes already running.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "cli/support/cli_option_modes.hpp"
#include "core/platform/files.hpp"

namespace corvane::cli::CLIProxyRuntime {

// The shared proxy log every daemon appends to: the one path `logs` reads too
// (CORVANE_PROXY_LOG, absolute, overrides it so tests never touch the real one).
std::filesystem::path proxyLogPath();

// Readiness budget of a launch.
inline constexpr int readinessRounds = 50;
inline constexpr double initialProbeSeconds = 1.5;
inline constexpr double roundProbeSeconds = 0.3;
inline constexpr double confirmingProbeSeconds = 1.5;
inline constexpr double finalProbeSeconds = 0.5;

struct DaemonLaunchResult {
    pid_t pid = 0;
    bool managed = false;
    std::optional<std::int64_t> modelCount;
};

struct DiscoveredProxyProcess {
    pid_t pid = 0;
    std::string command;
    // Gave its port up and finishes its answers: it serves nothing and is never signalled again.
    bool draining = false;
    bool operator==(const DiscoveredProxyProcess&) const = default;
};

struct DaemonLaunchRequest {
    std::uint16_t port = 4000;
    std::string provider;
    std::optional<std::string> upstreamUrl;
    std::optional<std::string> key;
    std::optional<std::string> model;
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
    CLIContextCompactionMode contextCompaction = CLIContextCompactionMode::automatic;
    bool json = false;
};

// A failed launch: "Daemon process failed to become ready." (code 12), a spawn or key-file failure.
class LaunchError : public std::runtime_error {
public:
    LaunchError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
    int code;
};

inline constexpr const char* notReadyDescription = "Daemon process failed to become ready.";

// Starts this program again as a foreground `start` in a new session and waits until it
// (or a proxy of ours already on the port) serves the port. Throws LaunchError, or
// DaemonStartReport::ReportedFailure when the child could not bind a port nothing answered before.
DaemonLaunchResult launchDaemon(const DaemonLaunchRequest& request);

// The child's argument vector; argument zero is the word "corvane".
std::vector<std::string> daemonArguments(const DaemonLaunchRequest& request);

// This user's proxy processes for `port` in this network namespace (by their command lines, see
// proxyPortOf), lowest id first, never this process; those that drain are marked.
std::vector<DiscoveredProxyProcess> discoverStartProcesses(std::uint16_t port);
// The port a corvane command line (the words after the program) runs its foreground proxy on:
// `start`, or `serve` without "--mcp", read by that command's own parser, so the port option's
// value or else its default. A draining proxy has closed its listener, so only its command line
// still tells its port. None for any other command and for words the parser refuses.
std::optional<std::uint16_t> proxyPortOf(const std::vector<std::string>& arguments);

std::filesystem::path currentExecutablePath();
// The shared log opened by the line stores' append open (no link, no FIFO, only a regular file of
// this user, mode 0600). A log it refuses is named in one warning on `warnings`, and the
// descriptor is empty: the daemon's output is then discarded.
files::Descriptor openProxyLog(const std::filesystem::path& path, std::ostream& warnings);
// A private temporary file holding the key and a newline. Throws LaunchError.
std::filesystem::path writeTemporaryInlineKeyFile(const std::string& key);

// Whether the process exists and has not ended (a zombie has ended).
bool processIsAlive(pid_t pid);

}  // namespace corvane::cli::CLIProxyRuntime

namespace CLI {
class App;
class Option;
}

namespace corvane::cli {

// Decimal port 0 to 65535 with an optional "+" (the parser's own conversion would take hex and octal).
std::optional<std::uint16_t> parsePortArgument(std::string_view text);
// Adds "--port,-p" (or the given names) bound to `text` (default "4000") with that check.
CLI::Option* addPortOption(CLI::App& command, std::string& text, const std::string& help,
                           const std::string& names = "--port,-p");
// Add "--provider" (help lists every provider id) and "--upstream-url".
CLI::Option* addProviderOption(CLI::App& command, std::optional<std::string>& provider);
CLI::Option* addUpstreamURLOption(CLI::App& command, std::optional<std::string>& upstreamUrl);
// Add "--prompt-caching" and "--context-compaction" bound to `text` (default "auto"), each
// checked against its accepted words.
CLI::Option* addPromptCachingOption(CLI::App& command, std::string& text);
CLI::Option* addContextCompactionOption(CLI::App& command, std::string& text);

}  // namespace corvane::cli
