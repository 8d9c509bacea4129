#pragma once
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

// `corvane capabilities [--json]`: the integration contract versions this build implements.
void registerCapabilitiesCommand(CLI::App& parent, CommandContext& context);

// The one line it prints, without the line break.
std::string capabilitiesLine();

}  // namespace corvane::cli
