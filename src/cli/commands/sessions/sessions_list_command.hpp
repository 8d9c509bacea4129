#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane sessions list [--json]`: one line per recorded session, latest ended first.
void registerSessionsListCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
