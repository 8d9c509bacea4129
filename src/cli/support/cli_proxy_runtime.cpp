/*
 * Starts a detached "corvane start" daemon from the running executable and waits until it, or
 * another corvane proxy, serves the port. It also finds the corvane proxies bound to a port by
 * scanning /proc and re-parsing each command line with the start and serve option definitions.
 * launchDaemon probes the port first, sends output to the shared log and passes an inline key on
 * stdin through a temporary file. It opens a start-report channel, spawns in a new session and
 * deletes the key file, then polls for readiness. Polling runs in rounds that watch the pid file,
 * the port and the child's reported failure. The shared option builders at the end define port,
 * provider, URL and mode options.
 */
#include "cli/support/cli_proxy_runtime.hpp"

#include "cli/support/cli_option_modes.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/records/shared_proxy_log.hpp"

#include <CLI/App.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command.hpp"
#include "cli/commands/serve_command.hpp"
#include "cli/commands/start_command.hpp"
#include "cli/daemon/daemon_start_report.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/daemon/proxy_stop.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process_identity.hpp"
#include "core/platform/spawn_setup.hpp"

extern char** environ;

namespace corvane::cli::CLIProxyRuntime {
namespace {

// Removes the key file on every way out of the launch.
class KeyFileGuard {
public:
    // Closes before unlinking. launchDaemon clears both members after a successful spawn, so this
    // acts only on early exits.
    ~KeyFileGuard() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    std::string path;
    int fd = -1;
};

// Each readiness round waits up to this long on the report channel.
constexpr std::chrono::milliseconds roundPause{100};

// The proxies that serve the port: a draining one gave it up.
std::vector<DiscoveredProxyProcess> servingProcesses(std::uint16_t port) {
    auto processes = discoverStartProcesses(port);
    std::erase_if(processes, [](const DiscoveredProxyProcess& process) { return process.draining; });
    return processes;
}

// Prefers the child if it is among the serving proxies, otherwise the first one found after a
// fresh scan, which has the lowest pid because discovery sorts. The second field says whether the
// pid file names the chosen process.
DaemonLaunchResult adopt(pid_t child, std::optional<std::int64_t> modelCount, std::uint16_t port) {
    auto processes = servingProcesses(port);
    std::optional<pid_t> chosen;
    for (const auto& process : processes) {
        if (process.pid == child) chosen = child;
    }
    if (!chosen) {
        processes = servingProcesses(port);
        // No serving proxy at all ends the launch with status 12.
        if (processes.empty()) throw LaunchError(notReadyDescription, 12);
        chosen = processes.front().pid;
    }
    return {*chosen, PidFile::read() == chosen, modelCount};
}

// The round's pause also listens for the child's own account of its failure. One before the bind
// is the child's whatever the port; a failed bind is reported at once when nothing of ours answered
// the port before the spawn, so nothing else can serve it.
void pauseOneRound(DaemonStartReport::Listener& report, bool initiallyReachable) {
    auto failure = report.wait(roundPause);
    // An E003 report is ignored when the port already answered before the spawn, since another
    // proxy may be serving it. Any other report, or E003 on a port that was silent, ends the
    // launch.
    if (failure && (failure->code != "E003" || !initiallyReachable))
        throw DaemonStartReport::ReportedFailure(std::move(*failure));
}

DaemonLaunchResult awaitReadiness(pid_t child, std::uint16_t port, bool initiallyReachable,
                                  DaemonStartReport::Listener& report) {
    // A pid file already naming the child means ready at once; the confirming probe only supplies
    // the model count.
    if (PidFile::read() == child) {
        return {child, true, LocalProxyProbe::probe(port, confirmingProbeSeconds).modelCount};
    }
    bool answeredAfterSpawn = false;
    for (int round = 1; round <= readinessRounds; ++round) {
        const auto last = LocalProxyProbe::probe(port, roundProbeSeconds);
        pauseOneRound(report, initiallyReachable);
        const auto named = PidFile::read();
        const bool lastRound = round == readinessRounds;
        // The pid file naming the child ends the wait. On the last round a pid file naming any
        // process is accepted.
        if (named && (*named == child || lastRound)) {
            if (last.reachable) return {*named, true, last.modelCount};
            // The round's probe missed, so a longer confirming probe fetches the model count.
            return {*named, true, LocalProxyProbe::probe(port, confirmingProbeSeconds).modelCount};
        }
        if (!lastRound) {
            // Records that a port silent before the spawn answered during an earlier round.
            if (!initiallyReachable && last.reachable) answeredAfterSpawn = true;
            continue;
        }
        // A port that was silent before and answered since is credited to the child, though the
        // pid file does not name it, so the second field is false.
        if (!initiallyReachable && (answeredAfterSpawn || last.reachable)) return {child, false, last.modelCount};
        // The port was already answered before the spawn, so whichever proxy serves it is adopted.
        if (last.reachable) return adopt(child, last.modelCount, port);
        const auto final = LocalProxyProbe::probe(port, finalProbeSeconds);
        if (final.reachable) return adopt(child, final.modelCount, port);
    }
    // Reached only when the final, longest probe also fails.
    throw LaunchError(notReadyDescription, 12);
}

}  // namespace

std::filesystem::path proxyLogPath() { return sharedProxyLogPath(); }

std::vector<std::string> daemonArguments(const DaemonLaunchRequest& request) {
    // The first word is the program name, followed by the subcommand and its options.
    std::vector<std::string> arguments{"corvane", "start", "--port", std::to_string(request.port), "--provider",
                                       request.provider};
    if (request.upstreamUrl) {
        arguments.push_back("--upstream-url");
        arguments.push_back(*request.upstreamUrl);
    }
    // Only the flag is passed; the key itself reaches the child on stdin from the temporary file.
    if (request.key) arguments.push_back("--key-stdin");
    if (request.model) {
        arguments.push_back("--model");
        arguments.push_back(*request.model);
    }
    // Modes are always passed in their raw spelling, so the child accepts them whatever the user
    // typed.
    arguments.push_back("--prompt-caching");
    arguments.emplace_back(rawValue(request.promptCaching));
    arguments.push_back("--context-compaction");
    arguments.emplace_back(rawValue(request.contextCompaction));
    if (request.json) arguments.push_back("--json");
    return arguments;
}

std::filesystem::path currentExecutablePath() {
    std::error_code error;
    // Resolved through Linux's /proc/self/exe; an error or an empty path fails the launch.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) throw LaunchError("Could not locate the corvane executable.", error.value());
    return path;
}

files::Descriptor openProxyLog(const std::filesystem::path& path, std::ostream& warnings) {
    try {
        return files::openForAppend(path, "the proxy log");
    } catch (const files::FileError& error) {
        std::string reason = error.what();
        // Makes the reason end in a full stop before the sentence that follows it.
        if (!reason.ends_with('.')) reason += '.';
        warnings << "Warning: " << reason << " The daemon's output is discarded.\n" << std::flush;
        // An empty descriptor tells launchDaemon to send output to /dev/null.
        return files::Descriptor();
    }
}

std::filesystem::path writeTemporaryInlineKeyFile(const std::string& key) {
    std::error_code ignored;
    auto directory = std::filesystem::temp_directory_path(ignored);
    // Falls back to /tmp when no temporary directory can be found.
    if (directory.empty()) directory = "/tmp";
    std::string templatePath = (directory / "corvane-key.XXXXXX").string();
    // mkostemp fills in the XXXXXX part; O_CLOEXEC keeps this descriptor out of any child.
    const int fd = ::mkostemp(templatePath.data(), O_CLOEXEC);
    if (fd < 0) throw LaunchError("Failed to create temporary key file.", errno);
    try {
        // Restricted to the owner before the key is written.
        if (::fchmod(fd, 0600) != 0) throw LaunchError(std::strerror(errno), errno);
        try {
            files::writeAll(fd, key + "\n");
        } catch (const files::FileError& error) {
            throw LaunchError("Failed to write temporary key file.", error.errorNumber);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(templatePath.c_str());
        // Any failure closes and removes the partly written file before rethrowing.
        throw;
    }
    ::close(fd);
    // The descriptor is closed here; launchDaemon reopens the path read-only.
    return templatePath;
}

bool processIsAlive(pid_t pid) {
    // Rejects pid 0 and negatives, which kill would apply to process groups rather than to one
    // process.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // A zombie still answers signal 0 but has ended; its state letter follows the ")" in stat.
    const auto stat = files::readRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    // An unreadable stat is taken as alive.
    if (!stat) return true;
    const auto close = stat->rfind(')');
    // Uses the last ')' because the command name may itself contain one. In "42 (a) b) Z 1", the
    // state 'Z' sits two characters after it.
    if (close == std::string::npos || close + 2 >= stat->size()) return true;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

std::optional<std::uint16_t> proxyPortOf(const std::vector<std::string>& arguments) {
    // Parsing runs no command: actions run only when the program dispatches them.
    std::ostringstream discarded;
    std::istringstream nothing;
    CommandContext context(discarded, discarded, nothing);
    CLI::App root;
    registerStartCommand(root, context);
    registerServeCommand(root, context);
    try {
        // CLI11's vector overload of parse takes the arguments in reverse order, hence the
        // reversed copy.
        root.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
    } catch (const CLI::Error&) {
        return std::nullopt;
    }
    const auto chosen = root.get_subcommands();
    // Exactly one subcommand must have been chosen.
    if (chosen.size() != 1) return std::nullopt;
    const CLI::App& command = *chosen.front();
    // A run with --mcp does not count as a proxy on the port.
    if (const CLI::Option* mcp = command.get_option_no_throw("--mcp"); mcp && mcp->count() > 0) return std::nullopt;
    const CLI::Option* port = command.get_option_no_throw("--port");
    if (!port) return std::nullopt;
    // An explicit --port value wins; otherwise the default captured when the option was defined.
    return parsePortArgument(port->count() > 0 ? port->results().front() : port->get_default_str());
}

std::vector<DiscoveredProxyProcess> discoverStartProcesses(std::uint16_t port) {
    std::vector<DiscoveredProxyProcess> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    std::vector<pid_t> candidates;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        // Keeps only all-digit names, skipping pid 1 and this process.
        if (end == entry->d_name || *end != '\0' || value <= 1 || value > INT32_MAX) continue;
        if (static_cast<pid_t>(value) != self) candidates.push_back(static_cast<pid_t>(value));
    }
    ::closedir(proc);
    // Sorting makes the result order, and adopt's choice of the front entry, the lowest pid.
    std::sort(candidates.begin(), candidates.end());
    for (pid_t pid : candidates) {
        // A proxy in another network namespace cannot be reached from here: not ours to report or stop.
        if (!PidFile::isCorvaneProxyProcess(pid) || !processIsAlive(pid) || !processes::sharesNetworkNamespace(pid))
            continue;
        const auto words = PidFile::commandLineWords(pid);
        // The first word is the program name and is left out of the parse.
        if (words.empty() || proxyPortOf({words.begin() + 1, words.end()}) != port) continue;
        std::string command;
        for (const auto& word : words) command += (command.empty() ? "" : " ") + word;
        found.push_back({pid, command, ProxyStop::isDraining(pid)});
    }
    return found;
}

DaemonLaunchResult launchDaemon(const DaemonLaunchRequest& request) {
    // Probed before anything is spawned, so a later answer can be told apart from one already
    // there.
    const bool initiallyReachable = LocalProxyProbe::probe(request.port, initialProbeSeconds).reachable;
    const auto executable = currentExecutablePath();
    const auto arguments = daemonArguments(request);

    PosixSpawnSetup spawn;
    files::Descriptor log = openProxyLog(proxyLogPath(), std::cerr);
    // With a log, stdout and stderr both go to it; without one, both go to /dev/null.
    if (log.get() >= 0) {
        ::posix_spawn_file_actions_adddup2(&spawn.actions, log.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, log.get(), STDERR_FILENO);
    } else {
        // The log was refused: the daemon runs on with its output discarded.
        ::posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
    }

    KeyFileGuard keyFile;
    if (request.key) {
        keyFile.path = writeTemporaryInlineKeyFile(*request.key).string();
        // Reopened read-only with O_NOFOLLOW and then duplicated onto the child's stdin.
        keyFile.fd = ::open(keyFile.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (keyFile.fd < 0) {
            const int error = errno;
            throw LaunchError("Failed to create temporary key file.", error);
        }
        ::posix_spawn_file_actions_adddup2(&spawn.actions, keyFile.fd, STDIN_FILENO);
    }
    DaemonStartReport::Listener report;
    std::vector<std::string> environment;
    // With a report channel, it takes a fixed descriptor in the child, every higher descriptor is
    // closed, and the environment is rebuilt from environ. Without one, everything above stderr is
    // closed.
    if (report.childEnd() >= 0) {
        ::posix_spawn_file_actions_adddup2(&spawn.actions, report.childEnd(), DaemonStartReport::childDescriptor);
        ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, DaemonStartReport::childDescriptor + 1);
        environment = DaemonStartReport::childEnvironment(environ);
    } else {
        ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    }

    // POSIX_SPAWN_SETSID starts the child in a session of its own.
    resetSignals(spawn.attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers, so the arguments are copied into owned strings.
    std::vector<std::string> owned = arguments;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    const int result = ::posix_spawn(&child, executable.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                                     environment.empty() ? environ : envp.data());
    // The parent drops its copies of the log and of the child's end of the report channel straight
    // after the spawn, whether or not it succeeded.
    log.closeNow();
    report.closeChildEnd();
    if (result != 0) throw LaunchError("posix_spawn failed: " + std::to_string(result), result);
    // The child holds its own copy of the key; the file is gone before we wait.
    ::close(keyFile.fd);
    keyFile.fd = -1;
    if (!keyFile.path.empty()) {
        ::unlink(keyFile.path.c_str());
        keyFile.path.clear();
    }
    // On a successful spawn the key file is already removed before the wait starts.
    return awaitReadiness(child, request.port, initiallyReachable, report);
}

}  // namespace corvane::cli::CLIProxyRuntime

namespace corvane::cli {

// Accepts one optional '+' and then digits only, checking for overflow after each one. "+8080" and
// "008080" give 8080, while "65536", "-1", "" and "+" all give nothing.
std::optional<std::uint16_t> parsePortArgument(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

CLI::Option* addPortOption(CLI::App& command, std::string& text, const std::string& help, const std::string& names) {
    // The check leaves the value unchanged. capture_default_str records the bound text as the
    // default, which proxyPortOf reads back.
    return command.add_option(names, text, help)
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return parsePortArgument(value) ? std::string() : "Invalid port '" + value + "'. Use 0 to 65535.";
            },
            "UINT16"))
        ->capture_default_str();
}

namespace {

template <typename Mode>
CLI::Validator modeValidator(std::optional<Mode> (*parse)(std::string_view), const std::string& words) {
    return CLI::Validator(
        [parse, words](std::string& value) -> std::string {
            if (parse(value)) return {};
            return "Invalid value '" + value + "'. Use " + words + ".";
        },
        "MODE");
}

}  // namespace

CLI::Option* addProviderOption(CLI::App& command, std::optional<std::string>& provider) {
    return command.add_option("--provider", provider,
                              "Upstream provider (" + CorvaneDefaults::providerOptionsDescription() +
                                  "). Omit to choose from configured provider keys.");
}

CLI::Option* addUpstreamURLOption(CLI::App& command, std::optional<std::string>& upstreamUrl) {
    return command.add_option("--upstream-url", upstreamUrl,
                              "Override the upstream API base URL (e.g. http://localhost:11434/v1).");
}

// The stored text is the word as typed; it passes the lenient parser but is not yet normalised.
CLI::Option* addPromptCachingOption(CLI::App& command, std::string& text) {
    return command.add_option("--prompt-caching", text, "Prompt caching mode: auto, observe-only, or off.")
        ->check(modeValidator<CLIPromptCachingMode>(promptCachingModeFromArgument, "auto, observe-only, or off"))
        ->capture_default_str();
}

CLI::Option* addContextCompactionOption(CLI::App& command, std::string& text) {
    return command
        .add_option("--context-compaction", text,
                    "Context compaction (Beta) for local providers: auto, on, or off. Auto follows the shared "
                    "GUI/CLI setting.")
        ->check(modeValidator<CLIContextCompactionMode>(contextCompactionModeFromArgument, "auto, on, or off"))
        ->capture_default_str();
}

}  // namespace corvane::cli
