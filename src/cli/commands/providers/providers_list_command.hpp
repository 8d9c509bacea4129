#pragma once
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

// `corvane providers list [--json]`: every provider's id, title and whether it needs a key.
void registerProvidersListCommand(CLI::App& parent, CommandContext& context);

// The one line it prints, without the line break.
std::string providersListLine();

}  // namespace corvane::cli
