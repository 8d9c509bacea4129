#pragma once
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

void registerRuntimeStatusCommand(CLI::App& parent, CommandContext& context);

// {"compatible":..,"path":..,"ready":..,"version":..} for the stable link. Never fails.
std::string sharedRuntimeStatusLine();

}  // namespace corvane::cli
