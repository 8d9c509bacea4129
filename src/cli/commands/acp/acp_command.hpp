#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `acp register`, `acp remove` and `acp status`: Xcode's agent registration. Hidden from
// the root's help, yet it parses and runs.
void registerACPCommand(CLI::App& parent, CommandContext& context);

void registerACPRegisterCommand(CLI::App& parent, CommandContext& context);
void registerACPRemoveCommand(CLI::App& parent, CommandContext& context);
void registerACPStatusCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
