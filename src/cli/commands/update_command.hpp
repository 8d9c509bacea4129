#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `update`: installs a newer signed release over the running executable.
void registerUpdateCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
