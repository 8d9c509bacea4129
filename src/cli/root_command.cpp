/*
 * Builds the corvane command line. Every top-level command registers onto one CLI11 root app and a
 * shared CommandContext, the arguments are parsed, and the action bound to the deepest chosen
 * subcommand runs. Help, version and parse errors are answered straight from parsing, while `help
 * <words>` is resolved before parsing. ExitCode, ValidationError, CLIFailure and other exceptions
 * each map to their own report and exit status, with output flushed before returning.
 */
#include "cli/root_command.hpp"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <algorithm>
#include <iostream>

#include "cli/command.hpp"
#include "cli/commands/acp/acp_command.hpp"
#include "cli/commands/agent/agent_command.hpp"
#include "cli/commands/auth/auth_command.hpp"
#include "cli/commands/capabilities_command.hpp"
#include "cli/commands/config/config_command.hpp"
#include "cli/commands/launch_command.hpp"
#include "cli/commands/logs_command.hpp"
#include "cli/commands/models_command.hpp"
#include "cli/commands/providers/providers_command.hpp"
#include "cli/commands/request_command.hpp"
#include "cli/commands/route/route_command.hpp"
#include "cli/commands/runtime/runtime_command.hpp"
#include "cli/commands/serve_command.hpp"
#include "cli/commands/setup/setup_command.hpp"
#include "cli/commands/sessions/sessions_command.hpp"
#include "cli/commands/start_command.hpp"
#include "cli/commands/status_command.hpp"
#include "cli/commands/stop_command.hpp"
#include "cli/commands/telemetry_command.hpp"
#include "cli/commands/update_command.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/version.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli {
namespace {

// The top-level commands in the order help lists them. Add a command by adding its
// registration here, in this place of the order:
// capabilities, providers, route, runtime, telemetry, request, start, stop, status,
// models, logs, config, agent, acp (hidden), auth, setup, launch, update, serve, sessions.
constexpr RegisterCommand topLevelCommands[] = {
    registerCapabilitiesCommand,
    registerProvidersCommand,
    registerRouteCommand,
    registerRuntimeCommand,
    registerTelemetryCommand,
    registerRequestCommand,
    registerStartCommand,
    registerStopCommand,
    registerStatusCommand,
    registerModelsCommand,
    registerLogsCommand,
    registerConfigCommand,
    registerAgentCommand,
    registerACPCommand,
    registerAuthCommand,
    registerSetupCommand,
    registerLaunchCommand,
    registerUpdateCommand,
    registerServeCommand,
    registerSessionsCommand,
};

// The description the root app shows at the top of its help.
constexpr const char* abstract = "Local AI proxy server for Xcode and agentic coding.";

// The command the parser reached last: the root, or the deepest chosen subcommand.
const CLI::App* selectedCommand(const CLI::App& root) {
    const CLI::App* current = &root;
    // Each level follows the last subcommand it chose, so `corvane providers list` ends on the
    // list app; an app that chose nothing is itself the answer.
    while (true) {
        auto chosen = current->get_subcommands();
        if (chosen.empty()) return current;
        current = chosen.back();
    }
}

// The command's words without the program name, as envelopes name it ("providers list").
std::string commandWords(const CLI::App* command) {
    std::string words;
    // The loop stops at the root, the only app without a parent, which is why the program name is
    // left out; for "list" under "providers" it prepends "providers" to "list".
    for (const CLI::App* current = command; current && current->get_parent(); current = current->get_parent()) {
        words = words.empty() ? current->get_name() : current->get_name() + " " + words;
    }
    return words;
}

std::string commandPath(const CLI::App* command) {
    // Unlike commandWords, this keeps the root's name, so the same command gives "corvane
    // providers list" for usage lines.
    std::string path = command->get_name();
    for (const CLI::App* parent = command->get_parent(); parent; parent = parent->get_parent()) {
        path = parent->get_name() + " " + path;
    }
    return path;
}

bool hasVisibleSubcommands(const CLI::App* command) {
    // A subcommand counts as visible only when it has a help group; CLI11 hides a subcommand by
    // giving it an empty group.
    auto visible = command->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
    return !visible.empty();
}

std::string usageText(const CLI::App* command) {
    const std::string path = commandPath(command);
    std::string usage = "Usage: " + path;
    // Every command has at least --help, so options are always worth a mention.
    usage += " [<options>]";
    // Only commands with visible subcommands advertise "<subcommand>", as in "Usage: corvane
    // providers [<options>] <subcommand>".
    if (hasVisibleSubcommands(command)) usage += " <subcommand>";
    return usage + "\n  See '" + path + " --help' for more information.\n";
}

int reportUsageError(const CLI::App& root, const std::string& message, std::ostream& err) {
    // The usage shown is that of the deepest command parsed so far. From runHelpCommand, where
    // nothing has been parsed, it is always the root's usage.
    err << "Error: " + message + "\n" + usageText(selectedCommand(root)) << std::flush;
    return exitUsage;
}

// `corvane help [command ...]` prints the help of the named command. Handled before
// parsing: the parser would take the words after "help" for commands to run.
int runHelpCommand(const CLI::App& root, const std::vector<std::string>& words, std::ostream& out,
                   std::ostream& err) {
    const CLI::App* target = &root;
    std::string parentPath;
    for (const std::string& word : words) {
        const CLI::App* next = nullptr;
        // The filter accepts every subcommand, hidden ones included, so a hidden command's help
        // can still be reached by name. With duplicate names, the last match wins.
        for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == word) next = sub;
        }
        if (!next) return reportUsageError(root, "Unknown subcommand '" + word + "'", err);
        // parentPath holds the path of the command above the target, which help() uses as the name
        // prefix; with no words it stays empty and the root's help prints.
        parentPath = commandPath(target);
        target = next;
    }
    out << target->help(parentPath) << std::flush;
    return exitSuccess;
}

}  // namespace

int runCorvane(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, std::istream& in,
               std::optional<std::string> argumentZero) {
    return runCommandLine(topLevelCommands, arguments, out, err, in, std::move(argumentZero));
}

int runCommandLine(std::span<const RegisterCommand> commands, const std::vector<std::string>& arguments,
                   std::ostream& out, std::ostream& err, std::istream& in, std::optional<std::string> argumentZero) {
    CommandContext context(out, err, in);
    context.argumentZero = std::move(argumentZero);
    CLI::App root(abstract, "corvane");
    // `--version` makes parse throw CallForVersion, caught below, whose text carries this version.
    root.set_version_flag("--version", std::string(version));
    // Registration order is the order help lists the commands in; context.actionFor later finds
    // the action each registration bound for its app.
    for (RegisterCommand registerCommand : commands) registerCommand(root, context);
    // Only a first word of "help" takes this road; a "help" anywhere later goes through the
    // parser.
    if (!arguments.empty() && arguments.front() == "help") {
        return runHelpCommand(root, {arguments.begin() + 1, arguments.end()}, out, err);
    }

    try {
        // CLI11's vector overload of parse takes the arguments from the back, so they are handed
        // over reversed and the parser sees them in the order typed.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        root.parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
        // root.help() delegates to the last selected subcommand, so `corvane providers --help`
        // prints the providers help.
        out << root.help() << std::flush;
        return exitSuccess;
    } catch (const CLI::CallForAllHelp&) {
        // All mode expands every subcommand's options into the one help text.
        out << root.help("", CLI::AppFormatMode::All) << std::flush;
        return exitSuccess;
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << "\n" << std::flush;
        return exitSuccess;
    } catch (const CLI::ParseError& error) {
        // Any other parse failure, such as an unknown option, is a usage error that returns
        // exitUsage.
        return reportUsageError(root, error.what(), err);
    }

    const CLI::App* command = selectedCommand(root);
    // Null when the chosen app has no registered action.
    const CommandAction* action = context.actionFor(command);
    try {
        if (!action) {
            // The root and the groups have no work of their own: they show their help.
            out << root.help() << std::flush;
            return exitSuccess;
        }
        (*action)();
    } catch (const ExitCode& exit) {
        // ExitCode carries a status chosen by the command and prints nothing of its own.
        out << std::flush;
        return exit.status;
    } catch (const ValidationError& error) {
        out << std::flush;
        // A ValidationError is reported like a parse error, with the chosen command's usage, and
        // returns exitUsage.
        return reportUsageError(root, error.what(), err);
    } catch (const CLIFailure& failure) {
        // A CLIFailure is reported under the command's words (for example "providers list"), and
        // its own exitStatus is returned.
        reportFailure(failure, commandWords(command), false, context);
        return failure.exitStatus;
    } catch (const std::exception& error) {
        out << std::flush;
        // Any other exception becomes a one-line error with exitFailure; out is flushed first so
        // that earlier output precedes it.
        err << std::string("Error: ") + errorText(error) + "\n" << std::flush;
        return exitFailure;
    }
    out << std::flush;
    return exitSuccess;
}

}  // namespace corvane::cli
