/*
 * Implements `sessions export`: writes the journal's session metadata to a backup file and reports
 * how many records went in. The output path is made absolute first. Any exception from that step
 * or from the archive becomes CLI failure E061. The result is printed as a JSON envelope or as one
 * sentence, both naming the absolute path.
 */
#include "cli/commands/sessions/sessions_export_command.hpp"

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

struct ExportOptions {
    std::string output;
    bool json = false;
};

void runExport(const ExportOptions& options, CommandContext& context) {
    runReporting(context, "sessions export", options.json, [&] {
        std::int64_t count = 0;
        std::filesystem::path destination;
        try {
            // Relative to the working directory as given: no tilde expansion, links left unresolved.
            destination = std::filesystem::absolute(options.output);
            // count is what exportHistory returns, and it is the number both outputs report.
            count = SessionHistoryArchive::exportHistory(destination, SessionReportStore::defaultURL());
        } catch (const std::exception& error) {
            // Every failure, whether from the path or from the archive, maps to the one code E061,
            // with the exception's text as the message.
            throw CLIFailure("E061", errorText(error));
        }
        if (options.json) {
            // metadataOnly is a constant true, matching the text output's statement of what is
            // excluded.
            boost::json::object data{{"output", destination.string()}, {"events", count}, {"metadataOnly", true}};
            printEnvelope(AgentEnvelope::forCommand("sessions export", std::move(data)), context);
            return;
        }
        context.out << "Exported " + std::to_string(count) + " metadata records to " + destination.string() +
                           ". Prompts, outputs, preferences and keys are excluded.\n"
                    << std::flush;
    });
}

}  // namespace

void registerSessionsExportCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("export", "Back up all session metadata without prompts, outputs, preferences, or keys.");
    auto options = std::make_shared<ExportOptions>();
    command->add_option("--output", options->output, "Destination for the portable .cvhistory backup.")->required();
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] { runExport(*options, context); });
}

}  // namespace corvane::cli
