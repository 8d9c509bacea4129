#pragma once
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

// `corvane launch [--xcode PATH|NAME] [--json]`: asks the desktop to open Xcode.
void registerLaunchCommand(CLI::App& parent, CommandContext& context);

// Opens a path with the desktop opener; an application name has no Linux counterpart.
// Throws std::runtime_error with the opener's description.
void launchXcode(const std::string& specifier);

}  // namespace corvane::cli
