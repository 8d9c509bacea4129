#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `runtime activate` and `runtime status`: the shared versioned copy of the command line.
void registerRuntimeCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
