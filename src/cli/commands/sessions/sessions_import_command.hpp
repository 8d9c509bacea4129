#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane sessions import --input <file> [--dry-run] [--yes] [--json]`: previews a history
// backup against the journal, and with --yes alone merges its new records.
void registerSessionsImportCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
