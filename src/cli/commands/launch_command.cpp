/*
 * Implements the launch subcommand. launchXcode checks that the target is a path that exists and
 * that the desktop opener is executable. runOpener then spawns the opener on it, captures its
 * standard error through a pipe and waits for it to exit. A non-zero exit becomes a runtime_error
 * carrying the opener's trimmed message, or a generic text with the code. The command action wraps
 * any failure as CLIFailure E033 and reports success as JSON or one text line.
 */
#include "cli/commands/launch_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/support/command_failure.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/platform/spawn_setup.hpp"

extern char** environ;

namespace corvane::cli {
namespace {

constexpr const char* openerPath = "/usr/bin/xdg-open";
// What the opener writes on failure is a short message.
constexpr std::size_t maxOpenerErrorBytes = 64 * 1024;

std::string genericDescription(int code) {
    return "The operation couldn\u2019t be completed. (CorvaneCLI error " + std::to_string(code) + ".)";
}

void runOpener(const std::string& path) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action gives the child an
    // inheritable copy of the write end as its stderr.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    std::string program = openerPath;
    std::string argument = path;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    int result = 0;
    {
        PosixSpawnSetup spawn;
        ::posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], STDERR_FILENO);
        resetSignals(spawn.attributes);
        result = ::posix_spawn(&child, openerPath, &spawn.actions, &spawn.attributes, argv, environ);
    }
    ::close(pipeFds[1]);
    if (result != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error(std::strerror(result));
    }
    std::string errorText;
    char buffer[4096];
    // Reading continues past the cap so the child cannot stall on a full pipe. Appending stops
    // once the cap is reached, so the kept text can exceed it by less than one 4096-byte chunk.
    while (true) {
        const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (errorText.size() < maxOpenerErrorBytes) errorText.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Retries on EINTR until the child is reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit by signal maps to 128 plus the signal number; e.g. SIGTERM (15) gives 143.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) return;
    // Invalid UTF-8 is repaired before trimming; all-whitespace output falls back to the generic
    // description with the code.
    const auto description = text::trimmed(text::repairUtf8(errorText));
    throw std::runtime_error(description.empty() ? genericDescription(code) : description);
}

}  // namespace

void launchXcode(const std::string& specifier) {
    // A specifier without a slash is treated as an application name and rejected; the default
    // /Applications/Xcode.app contains a slash and goes on to the stat check.
    if (specifier.find('/') == std::string::npos) {
        // Opening an application by name is a macOS service with no Linux counterpart.
        throw std::runtime_error("Unable to find application named '" + specifier + "'");
    }
    struct stat info{};
    if (::stat(specifier.c_str(), &info) != 0) {
        throw std::runtime_error("The file " + specifier + " does not exist.");
    }
    if (::access(openerPath, X_OK) != 0) {
        throw std::runtime_error("No desktop opener is available to open " + specifier + ".");
    }
    runOpener(specifier);
}

void registerLaunchCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("launch", "Launch Xcode (macOS only).");
    // Option storage lives in shared_ptrs captured by the action, because CLI11 writes into it
    // after this function has returned.
    auto xcode = std::make_shared<std::string>("/Applications/Xcode.app");
    auto json = std::make_shared<bool>(false);
    command->add_option("--xcode", *xcode, "Xcode application path or app name (default: /Applications/Xcode.app).");
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, xcode, json] {
        runReporting(context, "launch", *json, [&] {
            try {
                launchXcode(*xcode);
            } catch (const std::exception& error) {
                // Every failure from launchXcode, including the opener's own message, is reported
                // under error code E033.
                throw CLIFailure("E033", std::string("Failed to launch Xcode: ") + errorText(error),
                                 "Verify the path/app name and that Launch Services can open it.");
            }
            if (*json) {
                boost::json::object data;
                data["status"] = "launched";
                data["target"] = *xcode;
                printEnvelope(AgentEnvelope::forCommand("launch", data), context);
            } else {
                context.out << "Requested launch for Xcode (" << *xcode << ").\n" << std::flush;
            }
        });
    });
}

}  // namespace corvane::cli
