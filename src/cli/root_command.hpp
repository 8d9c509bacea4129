#pragma once
// The corvane program: one command per process.
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace corvane::cli {

// Parses the arguments (without the program name), runs the chosen command and answers
// the exit status: 0 on success, help and version; 1 for a reported failure or an error;
// 64 for a usage error; a command's own status where it asks for one.
int runCorvane(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, std::istream& in,
               std::optional<std::string> argumentZero = std::nullopt);

// The same entry with another set of top-level commands (tests drive the error policy with it).
int runCommandLine(std::span<const RegisterCommand> commands, const std::vector<std::string>& arguments,
                   std::ostream& out, std::ostream& err, std::istream& in,
                   std::optional<std::string> argumentZero = std::nullopt);

}  // namespace corvane::cli
