// `wlft orient [quick|standard|deep]`: a read-only review, or the missing planning files (and
// in deep mode the instrumentation) after the user agreed.
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/orientation/governance_manager.hpp"
#include "harness/core/unicode.hpp"

#include <iostream>

namespace wayloft {
namespace {

// These are kept apart from the value flags so that firstPositional can skip the word after each
// value flag; validate receives both sets.
const std::set<std::string, std::less<>> kBooleanFlags{"--yes", "--json"};
const std::set<std::string, std::less<>> kValueFlags{"--mode", "--repo", "--dir"};

// The first argument that is neither a flag nor the value of one.
std::optional<std::string> firstPositional(const Arguments& arguments) {
    // A value flag takes the next word with it. For example, with ["--repo", "quick", "standard"],
    // i jumps from 0 to 1 here, the loop's ++i moves it to 2, and "standard" is returned.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (kValueFlags.count(arguments[i])) {
            ++i;
        } else if (!arguments[i].starts_with("-")) {
            return arguments[i];
        }
    }
    return std::nullopt;
}

// One line of standard input: "y" or "yes" in any case proceeds; anything else, and the
// end of input, declines.
bool confirmed() {
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    // A trailing carriage return from CRLF input is dropped, so "yes\r" still proceeds.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    answer = unicode::asciiLowercased(std::move(answer));
    return answer == "y" || answer == "yes";
}

}  // namespace

void Main::orient(const Arguments& arguments, const WayloftPaths& paths) {
    validate(arguments, kBooleanFlags, kValueFlags, 1);
    // --mode wins over the positional word. With neither given, the mode is standard.
    const std::string modeText = option("--mode", arguments).value_or(firstPositional(arguments).value_or("standard"));
    const auto mode = orientationModeFrom(modeText);
    if (!mode) throw WayloftError::commandFailed("Orientation mode must be quick, standard, or deep");
    // --repo takes precedence over --dir. With neither, the working directory is used, and the
    // chosen path is standardized either way.
    std::filesystem::path repository = std::filesystem::current_path();
    if (auto given = option("--repo", arguments)) repository = *given;
    else if (auto dir = option("--dir", arguments)) repository = *dir;
    repository = standardizedPath(repository);
    const bool json = contains(arguments, "--json");

    ProcessRunner runner;
    const WayloftGovernanceManager manager(paths, runner);
    const WayloftOrientationReport report = manager.inspect(repository, *mode, std::chrono::system_clock::now());
    // Quick mode only prints the report and returns, so it never prompts or applies, and --yes has
    // no effect there.
    if (*mode == WayloftOrientationMode::quick) {
        if (json) printEncoded(report.toJSON());
        else std::cout << report.text();
        return;
    }

    // Without --yes the user is asked first, and the report is used only to name the repository
    // (its git root when known). Declining returns without output.
    if (!contains(arguments, "--yes")) {
        std::cout << title(*mode) << " will create only missing Dizorezo artifacts in "
                  << report.gitRoot.value_or(report.repository) << ".\n";
        if (*mode == WayloftOrientationMode::deep)
            std::cout << "Deep Expedition also installs deterministic ZAVAVAD and Waypoint indexing machinery.\n";
        std::cout << "Existing files will not be replaced and no commit will be created. Proceed? [y/N] "
                  << std::flush;
        if (!confirmed()) return;
    }
    // The receipt takes its own timestamp, which is read after any wait at the prompt.
    const WayloftOrientationReceipt receipt = manager.apply(repository, *mode, std::chrono::system_clock::now());
    if (json) printEncoded(receipt.toJSON(DateStyle::referenceSeconds));
    else
        std::cout << "Created " << receipt.createdFiles.size() << " Dizorezo artifact(s). Receipt: "
                  << receipt.id.lower() << '\n';
}

}  // namespace wayloft
