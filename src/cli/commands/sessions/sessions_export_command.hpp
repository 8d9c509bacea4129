#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane sessions export --output <file> [--json]`: the whole journal as a portable
// metadata-only history backup.
void registerSessionsExportCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
