#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane providers`: the group of provider-table commands; alone it shows its help.
void registerProvidersCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
