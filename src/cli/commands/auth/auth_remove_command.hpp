#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane auth remove --provider <id> [--yes] [--json]`
void registerAuthRemoveCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
