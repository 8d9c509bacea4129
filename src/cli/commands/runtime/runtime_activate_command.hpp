#pragma once
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

void registerRuntimeActivateCommand(CLI::App& parent, CommandContext& context);

// Installs the running program as the shared runtime and answers the line to print.
// Throws ValidationError for the refusals, other exceptions for file-system failures.
std::string activateSharedRuntime();

}  // namespace corvane::cli
