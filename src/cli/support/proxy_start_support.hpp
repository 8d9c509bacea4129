#pragma once
// Pieces every proxy start shares: the inline key (also the key of `models` and `auth set`) and
// the hint beside a failed listener.
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>

namespace corvane::cli::CLIProxyRuntime {

// One key line from standard input is never longer than this.
inline constexpr std::size_t maxKeyLineBytes = 64 * 1024;

// One line of `in` without its line end; none at end of input. A line past maxKeyLineBytes is
// refused as the key rule refuses a long key (CLIFailure E046) before it is all read.
std::optional<std::string> readKeyLine(std::istream& in);

// A key given on the command line, trimmed and held to the key rule (APIKeyValidator::checked):
// a failure is thrown as CLIFailure with the rule's code and texts. A blank key goes on.
std::optional<std::string> checkedKey(const std::optional<std::string>& key);

// The --key value; else with keyStdin one line of `in`; else none; trimmed and held to the key
// rule. Throws CLIFailure E042 for no line, a blank key, or a key the rule refuses (the rule's
// sentence as its description).
std::optional<std::string> readInlineKey(const std::optional<std::string>& key, bool keyStdin, std::istream& in);

// The hint shown beside a listener that failed to start on `port` (or found no thread to run on).
std::string bindFailureSuggestion(std::uint16_t port, const std::exception& error);

}  // namespace corvane::cli::CLIProxyRuntime
