#include "cli/commands/sessions/sessions_show_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "cli/commands/sessions/sessions_support.hpp"
#include "cli/support/command_failure.hpp"
#include "core/contract/session_payloads.hpp"
#include "core/format/error_text.hpp"
#include "core/format/saturating.hpp"
#include "core/format/text.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/request_duration.hpp"

namespace corvane::cli {
namespace {

struct ShowOptions {
    std::string sessionID;
    bool includeLogs = false;
    bool json = false;
};

// The log records of the session; logging that was never set up (no key, no Secret Service)
// gives none silently, anything broken gives none with a warning, and damaged lines (a write
// cut short by a full disk) are skipped with one warning that counts them.
std::vector<InputOutputLogRecord> sessionLogs(const std::string& sessionID, CommandContext& context) {
    try {
        auto recorder = InputOutputLoggingRecorder::productionIfKeyExists("cli");
        if (!recorder) return {};
        auto read = recorder->logStore()->readRecordsSkippingDamaged(sessionID);
        if (read.damagedLines > 0) {
            context.err << "Warning: skipped " + std::to_string(read.damagedLines) + " damaged line" +
                               (read.damagedLines == 1 ? "" : "s") + " of the input/output log " +
                               recorder->logStore()->url().string() + ".\n"
                        << std::flush;
        }
        return std::move(read.records);
    } catch (const std::exception& error) {
        context.err << std::string("Warning: could not read the input/output logs: ") + errorText(error) + "\n"
                    << std::flush;
        return {};
    }
}

std::string requestLine(const RequestRecord& record) {
    return "  " + dates::iso8601(record.timestamp) + "  " + record.model + "  " +
           std::to_string(saturatingAdd(record.promptTokens, record.completionTokens)) + " tokens  " +
           sessionDurationText(record.durationSeconds) + "  " + record.path;
}

std::string logLine(const InputOutputLogRecord& record) {
    return "  " + dates::iso8601(record.timestamp) + "  " + record.model + "  " +
           (record.wasStreaming ? "streaming" : "non-streaming") + "  status=" +
           (record.statusCode ? std::to_string(*record.statusCode) : "?");
}

std::string detailText(const SessionDetailPayload& detail, const std::optional<std::vector<InputOutputLogRecord>>& logs) {
    const auto& summary = detail.summary;
    std::string text = "Session " + summary.id + " [" + summary.source + "]\n";
    text += "Requests: " + std::to_string(summary.requestCount) + "  Tokens: " + std::to_string(summary.totalTokens) +
            " (prompt: " + std::to_string(summary.totalPromptTokens) +
            ", completion: " + std::to_string(summary.totalCompletionTokens) + ")\n";
    for (const auto& request : detail.requests) text += requestLine(request) + "\n";
    if (logs) {
        text += "\nInput/output logs: " + std::to_string(logs->size()) + " record" + (logs->size() == 1 ? "" : "s") + "\n";
        for (const auto& record : *logs) text += logLine(record) + "\n";
    }
    return text;
}

void runShow(const ShowOptions& options, CommandContext& context) {
    runReporting(context, "sessions show", options.json, [&] {
        // The id as typed: no trimming, letter case ignored as the journal's readers compare.
        auto found = sessionDetail(recordedEvents(context, sessionIDFilter(options.sessionID)));
        if (!found) {
            throw CLIFailure("E060", "No recorded session found with ID '" + options.sessionID + "'.",
                             "Run 'corvane sessions list' to see recorded session IDs.");
        }
        auto& detail = *found;

        std::optional<std::vector<InputOutputLogRecord>> logs;
        if (options.includeLogs) {
            logs = sessionLogs(options.sessionID, context);
            boost::json::array list;
            list.reserve(logs->size());
            for (const auto& record : *logs) list.push_back(record.toJson());
            detail.logs = std::move(list);
        }
        if (options.json) {
            printEnvelope(AgentEnvelope::forCommand("sessions show", detail.toJson()), context);
            return;
        }
        context.out << detailText(detail, logs) << std::flush;
    });
}

}  // namespace

std::string sessionDurationText(double seconds) {
    const auto milliseconds = durationMilliseconds(seconds);
    if (!milliseconds) return "?";
    if (seconds < 1) return std::to_string(*milliseconds) + "ms";
    const int length = std::snprintf(nullptr, 0, "%.2fs", seconds);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.2fs", seconds);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void registerSessionsShowCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand(
        "show", "Show a recorded session's request history, and optionally its decrypted input/output logs.");
    auto options = std::make_shared<ShowOptions>();
    command->add_option("sessionID", options->sessionID, "Session ID, as printed by 'corvane sessions list'.")
        ->required();
    command->add_flag("--include-logs", options->includeLogs,
                      "Include decrypted input/output log records for this session, if input & output logging is "
                      "enabled.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] { runShow(*options, context); });
}

}  // namespace corvane::cli
