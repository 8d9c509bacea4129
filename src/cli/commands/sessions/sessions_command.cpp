/*
 * Creates the `sessions` group and registers list, show, export and import beneath it, in that
 * order, each sharing the same command context. The group itself gets no action.
 */
#include "cli/commands/sessions/sessions_command.hpp"

#include <CLI/App.hpp>

#include "cli/commands/sessions/sessions_export_command.hpp"
#include "cli/commands/sessions/sessions_import_command.hpp"
#include "cli/commands/sessions/sessions_list_command.hpp"
#include "cli/commands/sessions/sessions_show_command.hpp"

namespace corvane::cli {

void registerSessionsCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group =
        parent.add_subcommand("sessions", "Browse recorded proxy sessions and, when enabled, their input/output logs.");
    registerSessionsListCommand(*group, context);
    registerSessionsShowCommand(*group, context);
    registerSessionsExportCommand(*group, context);
    registerSessionsImportCommand(*group, context);
}

}  // namespace corvane::cli
