#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane auth`: manage stored upstream API keys; alone it shows its help.
void registerAuthCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
