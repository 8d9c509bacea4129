/*
 * Implements `sessions import`: checks a backup against the journal and merges its new records
 * only when asked. Both a preview and a real merge go through SessionHistoryArchive::merge, and
 * the run mode is decided by a flag. Its preview counts drive the JSON envelope or the text
 * message. Any exception from the merge becomes E062 with a hint that existing history survives a
 * failed validation.
 */
#include "cli/commands/sessions/sessions_import_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "cli/support/command_failure.hpp"
#include "core/format/error_text.hpp"
#include "core/records/session_history_archive.hpp"
#include "core/records/session_report_store.hpp"

namespace corvane::cli {
namespace {

// The hint given with every E062 failure.
constexpr const char* importHint = "Use --dry-run to inspect the backup. Existing history is preserved if validation fails.";

struct ImportOptions {
    std::string input;
    bool dryRun = false;
    bool yes = false;
    bool json = false;
};

// Example: a dry run with 3 new, 2 duplicate, 1 conflicting and 0 invalid records gives "Preview:
// 3 new, 2 duplicate, 1 conflicting, 0 invalid records." then "Nothing imported.", followed by the
// --yes hint only if canImport() holds.
std::string importMessage(const SessionHistoryImportPreview& preview, bool dryRun) {
    // After a real merge, only the new and duplicate counts are reported.
    if (!dryRun) {
        return "Imported " + std::to_string(preview.newEvents) + " new records; " +
               std::to_string(preview.duplicateEvents) + " duplicates skipped.";
    }
    const std::string summary = std::to_string(preview.newEvents) + " new, " +
                                std::to_string(preview.duplicateEvents) + " duplicate, " +
                                std::to_string(preview.conflictingEvents) + " conflicting, " +
                                std::to_string(preview.invalidRecords) + " invalid records.";
    return "Preview: " + summary + "\nNothing imported." +
           (preview.canImport() ? " Run again with --yes to merge." : " Resolve the conflicts or use a valid backup.");
}

void runImport(const ImportOptions& options, CommandContext& context) {
    runReporting(context, "sessions import", options.json, [&] {
        // Only --yes merges, and --dry-run wins over it.
        const bool dryRun = options.dryRun || !options.yes;
        // Truth table: --yes alone merges, and every other combination of --yes and --dry-run
        // previews.
        SessionHistoryImportPreview preview;
        try {
            preview = SessionHistoryArchive::merge(std::filesystem::absolute(options.input),
                                                   SessionReportStore::defaultURL(), dryRun);
        } catch (const std::exception& error) {
            // The relative input path is resolved against the working directory, and any failure,
            // including a bad path, maps to E062.
            throw CLIFailure("E062", errorText(error), importHint);
        }
        if (options.json) {
            // canImport sits next to dryRun at the top level, and the full preview is nested
            // beside them.
            boost::json::object data{{"dryRun", dryRun}, {"canImport", preview.canImport()}, {"preview", preview.toJson()}};
            printEnvelope(AgentEnvelope::forCommand("sessions import", std::move(data)), context);
            return;
        }
        context.out << importMessage(preview, dryRun) + "\n" << std::flush;
    });
}

}  // namespace

void registerSessionsImportCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("import", "Preview a history backup, then merge new metadata records with --yes.");
    auto options = std::make_shared<ImportOptions>();
    command->add_option("--input", options->input, "Portable .cvhistory backup to read.")->required();
    command->add_flag("--dry-run", options->dryRun,
                      "Preview new, duplicate, conflicting and invalid records without importing.");
    command->add_flag("--yes", options->yes, "Merge the validated backup. Without this flag, only preview it.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] { runImport(*options, context); });
}

}  // namespace corvane::cli
