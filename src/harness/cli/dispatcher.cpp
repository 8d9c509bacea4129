/*
 * Top-level command dispatch. Main::run first handles the legacy update bridge and the version and
 * help forms. It then looks the first word up in a static table of commands. On a match, the
 * remaining words are validated against that entry's Validation, if it has one, and the handler
 * receives a Run bundling the words, services and launcher. Words that start with '-' and name no
 * command are forwarded to the launcher, and an empty word list launches with no arguments.
 */
#include "harness/cli/main.hpp"

#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/session/session_manager.hpp"
#include "harness/core/wayloft.hpp"

#include <iostream>

namespace wayloft {
namespace {

using Flags = std::set<std::string, std::less<>>;

// Per-command limits, passed straight to Main::validate.
struct Validation {
    Flags booleanFlags;
    Flags valueFlags;
    std::size_t maximumPositionals;
};

// A Run holds references only, so it is valid just for the handler call it was built for. all is
// the full word list including the command word, and rest is everything after it.
struct Run {
    const Arguments& all;
    const Arguments& rest;
    Services& services;
    const Main::Launcher& launch;
};

// words lists the command word and its aliases. A command without a validation gets no check here
// and must inspect its own words.
struct Command {
    std::vector<std::string_view> words;
    std::optional<Validation> validation;
    void (*handler)(const Run&);
};

bool beginsWithHelp(const Arguments& rest) { return !rest.empty() && (rest[0] == "--help" || rest[0] == "-h"); }

void exec(const Run& run) {
    if (run.rest.empty()) throw WayloftError::commandFailed(Main::commandUsage("exec"));
    if (beginsWithHelp(run.rest)) {
        std::cout << Main::commandUsage("exec") << '\n';
        return;
    }
    // Example: wlft exec a b reaches the launcher as ["run", "a", "b"].
    Arguments launchArguments{"run"};
    launchArguments.insert(launchArguments.end(), run.rest.begin(), run.rest.end());
    run.launch(launchArguments, run.services);
}

void resume(const Run& run) {
    if (beginsWithHelp(run.rest)) {
        std::cout << Main::commandUsage("resume") << '\n';
        return;
    }
    Arguments launchArguments;
    // No words, or a first word that is a flag, gets --continue prepended, so wlft resume --x
    // becomes ["--continue", "--x"]. wlft resume abc becomes ["--session", "abc"].
    if (run.rest.empty() || run.rest[0].starts_with("-")) {
        launchArguments.push_back("--continue");
        launchArguments.insert(launchArguments.end(), run.rest.begin(), run.rest.end());
    } else {
        // The session identifier is passed on unchecked.
        launchArguments = {"--session"};
        launchArguments.insert(launchArguments.end(), run.rest.begin(), run.rest.end());
    }
    run.launch(launchArguments, run.services);
}

void config(const Run& run) {
    if (run.rest.empty() || run.rest[0] != "navigator")
        throw WayloftError::commandFailed(
            "Usage: wlft config navigator [--mode active|model --provider <id> --model <id> --max-output-tokens <n>]");
    // The handler receives all words, command word included, so its option lookups see the whole
    // command line.
    Main::configNavigator(run.all, run.services.paths);
}

void threads(const Run& run) { Main::threads(run.rest, run.services.paths); }
void bearings(const Run& run) { Main::bearings(run.rest, run.services.paths); }
void continuity(const Run& run) { Main::continuity(run.rest, run.services.paths); }

void capabilities(const Run&) { Main::printEncoded(WayloftSessionManager::capabilities()); }

void distribution(const Run& run) { Main::distribution(run.rest, run.services.paths); }
void update(const Run& run) { Main::update(run.rest, run.services.paths); }

void tutor(const Run& run) { Main::tutor(run.rest, run.services.paths); }

void claude(const Run& run) { Main::launchClaude(run.rest, run.services.paths); }
void claudeHook(const Run& run) { Main::claudeHook(run.services.paths); }
void zaz(const Run& run) { Main::launchZaz(run.rest, run.services.paths); }

void engine(const Run& run) {
    ProcessRunner runner;
    EngineManager engines(run.services.paths, runner);
    Main::engine(run.rest, engines);
}

void identity(const Run& run) { Main::identity(Main::contains(run.rest, "--json"), run.services.paths); }

// The proxy client of one run, over its own runner.
template <class Handler>
void withProxy(const Run& run, Handler handler) {
    // The runner and proxy client exist only for the handler call and are rebuilt on every use.
    ProcessRunner runner;
    const CorvaneClient proxy(run.services.paths, runner);
    handler(proxy);
}

void route(const Run& run) {
    withProxy(run, [&](const CorvaneClient& proxy) { Main::route(run.rest, proxy); });
}

void telemetry(const Run& run) {
    withProxy(run, [&](const CorvaneClient& proxy) {
        Main::telemetry(Main::contains(run.rest, "--json"), run.services.paths, proxy);
    });
}

void doctor(const Run& run) {
    withProxy(run, [&](const CorvaneClient& proxy) {
        // This is a second runner for the engine manager, separate from the proxy's.
        ProcessRunner runner;
        const EngineManager engines(run.services.paths, runner);
        Main::doctor(Main::contains(run.rest, "--json"), Main::contains(run.rest, "--live"), run.services.paths,
                     engines, proxy);
    });
}

void session(const Run& run) { Main::session(run.rest, run.services.paths); }

void orient(const Run& run) { Main::orient(run.rest, run.services.paths); }
void instrumentation(const Run& run) { Main::instrumentation(run.rest); }
void skills(const Run& run) { Main::skills(run.rest, run.services.paths); }

void setup(const Run& run) {
    ProcessRunner runner;
    const EngineManager engines(run.services.paths, runner);
    Main::setup(run.services.paths, engines);
}

// In dispatch order.
const std::vector<Command>& commandTable() {
    // The table is built once, on first use. findCommand returns the first entry containing a
    // word, so a word listed twice would only reach the earlier entry.
    static const std::vector<Command> table{
        {{"exec"}, std::nullopt, exec},
        {{"config"}, std::nullopt, config},
        {{"threads"}, Validation{{"--json"}, {}, 0}, threads},
        {{"bearings"}, std::nullopt, bearings},
        {{"continuity"}, std::nullopt, continuity},
        {{"claude", "cc"}, std::nullopt, claude},
        {{"claude-hook"}, std::nullopt, claudeHook},
        {{"zaz"}, std::nullopt, zaz},
        {{"resume"}, std::nullopt, resume},
        {{"capabilities"}, Validation{{"--json"}, {}, 0}, capabilities},
        {{"distribution"},
         Validation{{"--json", "--adopt", "--legacy-update-bridge"}, {"--payload", "--source-release"}, 1},
         distribution},
        {{"session"}, Validation{{"--json"}, {"--type"}, 1}, session},
        {{"orient"}, std::nullopt, orient},
        {{"instrumentation"}, Validation{{"--json"}, {"--repo"}, 1}, instrumentation},
        {{"engine"}, Validation{{"--json"}, {}, 1}, engine},
        {{"doctor"}, Validation{{"--json", "--live"}, {}, 0}, doctor},
        {{"identity"}, Validation{{"--json"}, {}, 0}, identity},
        {{"skills"}, Validation{{"--json", "--replace"}, {"--from", "--dir"}, 2}, skills},
        {{"route"}, Validation{{"--json"}, {"--provider", "--model"}, 1}, route},
        {{"telemetry"}, Validation{{"--json"}, {}, 0}, telemetry},
        {{"tutor"}, std::nullopt, tutor},
        {{"update"}, Validation{{"--check", "--adopt", "--json"}, {"--feed"}, 0}, update},
        {{"setup"}, Validation{{}, {}, 0}, setup},
    };
    return table;
}

const Command* findCommand(std::string_view word) {
    for (const auto& command : commandTable())
        for (auto name : command.words)
            if (name == word) return &command;
    return nullptr;
}

}  // namespace

void Main::run(const Arguments& arguments) { run(arguments, &Main::launch); }

void Main::run(const Arguments& arguments, const Launcher& launch) {
    // The legacy update bridge is checked before anything else, including --version.
    if (runLegacyUpdateBridgeIfNeeded(arguments)) return;

    // Only the exact one-word forms print the version. wlft --version x falls through and, since
    // it starts with a flag, is sent to the launcher.
    if (arguments.size() == 1 && (arguments[0] == "--version" || arguments[0] == "version")) {
        std::cout << "wlft " << Wayloft::version << '\n';
        return;
    }
    if (!arguments.empty() && arguments[0] == "help") {
        std::optional<std::string_view> topic;
        if (arguments.size() > 1) topic = arguments[1];
        std::cout << commandUsage(topic) << '\n';
        return;
    }
    // Any first word followed by --help or -h prints that word's usage here, before command lookup
    // and validation. For example, wlft route --help never reaches validate.
    if (arguments.size() >= 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        std::cout << commandUsage(arguments[0]) << '\n';
        return;
    }

    // Services, and with them WayloftPaths, are built only after no version or help form has
    // returned.
    Services services{WayloftPaths()};
    if (arguments.empty()) {
        launch({}, services);
        return;
    }
    if (const Command* command = findCommand(arguments[0])) {
        const Arguments rest(arguments.begin() + 1, arguments.end());
        // Validation runs before the handler, so a handler with a Validation entry sees only words
        // that passed these limits.
        if (command->validation)
            validate(rest, command->validation->booleanFlags, command->validation->valueFlags,
                     command->validation->maximumPositionals);
        command->handler(Run{arguments, rest, services, launch});
        return;
    }
    if (arguments[0] == "--help" || arguments[0] == "-h") {
        usage();
        return;
    }
    // Unrecognised words starting with '-' go to the launcher unchanged, with the full word list.
    if (arguments[0].starts_with("-")) {
        launch(arguments, services);
        return;
    }
    throw WayloftError::commandFailed("Unknown command '" + arguments[0] +
                                      "'. Run `wlft help` for available commands.");
}

}  // namespace wayloft
