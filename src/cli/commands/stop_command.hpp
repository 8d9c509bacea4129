#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane stop [--port N] [--json]`: ends the managed proxy, or the ones found for the port.
void registerStopCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
