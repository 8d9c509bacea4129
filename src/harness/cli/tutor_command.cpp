/*
 * Handles `wlft tutor`. It loads the saved tutor configuration, applies the subcommand word to it,
 * saves it when the word changes it, and prints the result as text or JSON. Every usage failure
 * throws commandFailed carrying the tutor help text looked up through Main::commandUsage.
 */
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/tutor/tutor_manager.hpp"

#include <algorithm>
#include <iostream>

namespace wayloft {
namespace {

// The usage message is the tutor help text.
std::string tutorUsage() { return Main::commandUsage("tutor"); }

[[noreturn]] void usageError() { throw WayloftError::commandFailed(tutorUsage()); }

// `status` and `disable` take nothing but "--json".
void requireOnlyJSON(const Arguments& arguments) {
    // arguments[0], the subcommand, is skipped, and any other word, including a misspelt flag, is
    // rejected. Callers reach this only after the empty check, so begin() + 1 stays in range.
    if (std::any_of(arguments.begin() + 1, arguments.end(), [](const std::string& word) { return word != "--json"; }))
        usageError();
}

void print(const WayloftTutorConfiguration& configuration, bool json) {
    if (json) {
        Main::printEncoded(configuration);
        return;
    }
    std::cout << "Tutor: " << (configuration.enabled ? "enabled" : "disabled") << " ("
              << rawValue(configuration.backend) << ", " << rawValue(configuration.consultationPolicy) << ")\n"
              << "Advisor: " << configuration.advisor.model << '\n'
              << "Worker:  " << configuration.worker.model << (configuration.workerWebAccess ? " + web" : "") << '\n';
}

}  // namespace

void Main::tutor(const Arguments& arguments, const WayloftPaths& paths) {
    const bool json = contains(arguments, "--json");
    const WayloftTutorManager manager(paths);
    // Loaded first, so a broken file fails every word and is never overwritten.
    WayloftTutorConfiguration configuration = manager.load();
    // The empty check comes after the load, so a bare `wlft tutor` still reports a broken
    // configuration file first.
    if (arguments.empty()) usageError();
    const std::string& word = arguments[0];
    if (word == "status") {
        requireOnlyJSON(arguments);
    } else if (word == "enable") {
        // enabling receives only the words after "enable" and returns a new configuration, which
        // is saved before it is printed.
        configuration = configuration.enabling(Arguments(arguments.begin() + 1, arguments.end()));
        manager.save(configuration);
    } else if (word == "disable") {
        requireOnlyJSON(arguments);
        // Only the flag is cleared, so the models and limits stay in place for a later enable.
        configuration.enabled = false;
        manager.save(configuration);
    } else if (word == "help" || word == "--help" || word == "-h") {
        // Help prints the usage and returns without printing the configuration.
        std::cout << tutorUsage() << '\n';
        return;
    } else {
        usageError();
    }
    print(configuration, json);
}

}  // namespace wayloft
