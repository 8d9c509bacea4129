/*
 * Implements `sessions show`: finds one session's journal events by id and builds its detail. When
 * asked, it also reads the session's input/output log records. The result is printed as a JSON
 * envelope or as text. Log problems never fail the command: they go to standard error as warnings,
 * and the detail still prints. An id with no events fails with E060. sessionDurationText formats
 * the durations of the request lines.
 */
#include "cli/commands/sessions/sessions_show_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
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

// The log records of the session, or why there are none.
struct SessionLogs {
    // Filled in the order the log reader hands records over.
    std::vector<InputOutputLogRecord> records;
    // A log is there that nothing opens (no key, or another key than the one it was written with).
    std::optional<std::string> unreadable;
};

// Builds the whole line before one write and flushes it, so each warning appears at once on
// standard error.
void warn(CommandContext& context, const std::string& text) { context.err << "Warning: " + text + "\n" << std::flush; }

// A log that no key opens is named, anything broken gives none with a warning, and damaged
// lines are skipped with one warning that counts them.
SessionLogs sessionLogs(const std::string& sessionID, CommandContext& context) {
    SessionLogs logs;
    auto read = readSessionLogs("cli", sessionID, [&](InputOutputLogRecord&& record) {
        logs.records.push_back(std::move(record));
    });
    // Warnings print even for a failed read, because a failure leaves its description as the one
    // warning.
    for (const auto& warning : read.warnings) warn(context, warning);
    // A failed read returns an empty SessionLogs, dropping records already collected and any
    // unreadable reason.
    if (read.failed) return {};
    logs.unreadable = std::move(read.unreadable);
    return logs;
}

// Prompt and completion tokens are summed with saturatingAdd, and the duration uses
// sessionDurationText.
std::string requestLine(const RequestRecord& record) {
    return "  " + dates::iso8601(record.timestamp) + "  " + record.model + "  " +
           std::to_string(saturatingAdd(record.promptTokens, record.completionTokens)) + " tokens  " +
           sessionDurationText(record.durationSeconds) + "  " + record.path;
}

// A missing status code prints as "status=?".
std::string logLine(const InputOutputLogRecord& record) {
    return "  " + dates::iso8601(record.timestamp) + "  " + record.model + "  " +
           (record.wasStreaming ? "streaming" : "non-streaming") + "  status=" +
           (record.statusCode ? std::to_string(*record.statusCode) : "?");
}

// Without --include-logs, logs is empty and no log section appears; an unreadable log shows its
// reason in place of the record count.
std::string detailText(const SessionDetailPayload& detail, const std::optional<SessionLogs>& logs) {
    const auto& summary = detail.summary;
    std::string text = "Session " + summary.id + " [" + summary.source + "]\n";
    text += "Requests: " + std::to_string(summary.requestCount) + "  Tokens: " + std::to_string(summary.totalTokens) +
            " (prompt: " + std::to_string(summary.totalPromptTokens) +
            ", completion: " + std::to_string(summary.totalCompletionTokens) + ")\n";
    for (const auto& request : detail.requests) text += requestLine(request) + "\n";
    // When the log is unreadable, the text lists no records even if some were collected.
    if (logs && logs->unreadable) {
        text += "\nInput/output logs: unreadable, " + *logs->unreadable + "\n";
    } else if (logs) {
        const auto& records = logs->records;
        text += "\nInput/output logs: " + std::to_string(records.size()) + " record" + (records.size() == 1 ? "" : "s") + "\n";
        for (const auto& record : records) text += logLine(record) + "\n";
    }
    return text;
}

void runShow(const ShowOptions& options, CommandContext& context) {
    runReporting(context, "sessions show", options.json, [&] {
        // The id as typed: no trimming, letter case ignored as the journal's readers compare.
        auto found = sessionDetail(recordedEvents(context, sessionIDFilter(options.sessionID)));
        // No event matched the id, including when the journal could not be read.
        if (!found) {
            throw CLIFailure("E060", "No recorded session found with ID '" + options.sessionID + "'.",
                             "Run 'corvane sessions list' to see recorded session IDs.");
        }
        auto& detail = *found;

        std::optional<SessionLogs> logs;
        if (options.includeLogs) {
            logs = sessionLogs(options.sessionID, context);
            // JSON gets the log records but not the unreadable reason, which reaches the user only
            // as a warning on standard error.
            boost::json::array list;
            list.reserve(logs->records.size());
            for (const auto& record : logs->records) list.push_back(record.toJson());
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

// durationMilliseconds decides whether the value can be shown at all; below one second its
// whole-millisecond result is printed.
std::string sessionDurationText(double seconds) {
    const auto milliseconds = durationMilliseconds(seconds);
    if (!milliseconds) return "?";
    if (seconds < 1) return std::to_string(*milliseconds) + "ms";
    // The first snprintf, with a null buffer, measures the length. The buffer gets one extra byte
    // for the terminator, which resize then drops. Example: 1.234 gives length 5 and "1.23s".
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
    // A required positional argument, not a named option.
    command->add_option("sessionID", options->sessionID, "Session ID, as printed by 'corvane sessions list'.")
        ->required();
    command->add_flag("--include-logs", options->includeLogs,
                      "Include decrypted input/output log records for this session, if input & output logging is "
                      "enabled.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] { runShow(*options, context); });
}

}  // namespace corvane::cli
