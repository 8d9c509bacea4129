#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane sessions list|show|export|import`: the recorded proxy sessions of the journal.
// The group has no work of its own; alone it shows its help.
void registerSessionsCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
