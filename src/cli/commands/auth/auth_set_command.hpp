#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane auth set --provider <id> [--key <key> | --stdin] [--json]`
void registerAuthSetCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
