/*
 * Helpers that the command handlers share for checking and reading argv-style word lists. validate
 * walks the words once against a command's known flags and throws a WayloftError on the first
 * unknown flag, missing value or surplus positional. Once a command has passed that check, option
 * and contains do plain linear lookups and signedInteger parses numeric values. engineArguments
 * and engineOverride prepare what is handed to the engine.
 */
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"

#include <algorithm>
#include <cstdlib>

namespace wayloft {
namespace {

bool isFlag(std::string_view argument) { return !argument.empty() && argument.front() == '-'; }

}  // namespace

// A boolean flag consumes one word and a value flag consumes two; any other word not starting with
// '-' counts as a positional. Example: with value flag --repo and maximumPositionals 0, ["--repo",
// "--json"] throws for a missing value, because the next word looks like a flag.
void Main::validate(const Arguments& arguments, const std::set<std::string, std::less<>>& booleanFlags,
                    const std::set<std::string, std::less<>>& valueFlags, std::size_t maximumPositionals) {
    std::size_t positionals = 0;
    for (std::size_t i = 0; i < arguments.size();) {
        const std::string& argument = arguments[i];
        if (booleanFlags.count(argument)) {
            i += 1;
        } else if (valueFlags.count(argument)) {
            if (i + 1 >= arguments.size() || isFlag(arguments[i + 1]))
                throw WayloftError::commandFailed("Missing value for " + argument);
            i += 2;
        } else if (isFlag(argument)) {
            throw WayloftError::commandFailed("Unknown option '" + argument + "'.");
        } else {
            if (positionals + 1 > maximumPositionals)
                throw WayloftError::commandFailed("Unexpected argument '" + argument + "'.");
            positionals += 1;
            i += 1;
        }
    }
}

std::optional<std::int64_t> Main::signedInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        // The guard stops before the multiply once magnitude could leave the unsigned range, so an
        // over-long digit string fails instead of wrapping.
        if (c < '0' || c > '9' || magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A negative sign allows one more than INT64_MAX. "-9223372036854775808" passes this check,
    // and the unsigned negation below turns 2^63 into INT64_MIN.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> Main::option(std::string_view name, const Arguments& arguments) {
    auto found = std::find(arguments.begin(), arguments.end(), name);
    // Only the first occurrence counts. A name that is the last word has no value and yields
    // nullopt.
    if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
    return *std::next(found);
}

bool Main::contains(const Arguments& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

Arguments Main::engineArguments(const Arguments& arguments) {
    Arguments kept;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // These options are dropped together with the word after each. When the option is the last
        // word, the extra increment simply ends the loop.
        if (argument == "--dir" || argument == "--profile") {
            ++i;  // its value goes too, when there is one
        } else if (argument != "--allow-unknown-images") {
            kept.push_back(argument);
        }
    }
    return kept;
}

std::optional<std::string> Main::engineOverride() {
    if (const char* value = std::getenv("WLFT_OPENCODE_PATH")) return std::string(value);
    return std::nullopt;
}

}  // namespace wayloft
