#pragma once
// What the sessions commands and the MCP history tool share: reading the journal without
// failing on it, one session's detail, and its input/output log records with what to say of them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "core/contract/session_payloads.hpp"
#include "core/records/input_output_log_record.hpp"
#include "core/records/session_report_event.hpp"

namespace corvane::cli {

using SessionEventFilter = std::function<bool(const SessionReportEvent&)>;

// The events of the journal at its default place that `keep` accepts (all without one), in
// journal order. A journal that cannot be read counts as empty and leaves one line
// "Warning: could not read the session journal: <description>" on standard error.
std::vector<SessionReportEvent> recordedEvents(CommandContext& context, const SessionEventFilter& keep = {});
// The same without the warning (for callers with no terminal to tell).
std::vector<SessionReportEvent> recordedEventsQuietly(const SessionEventFilter& keep = {});

// Keeps the events of one session id: whole text, letter case ignored, never trimmed.
SessionEventFilter sessionIDFilter(std::string_view sessionID);

// The summary of the given events (one session's) and their records, earliest first; events of
// the same time keep journal order. None when there is no event. No logs.
std::optional<SessionDetailPayload> sessionDetail(std::vector<SessionReportEvent> events);

// What reading one session's input/output log records met besides the records.
struct SessionLogRead {
    // A log is there that nothing opens (no key, or another key than the one it was written
    // with): why, as "the log <path> does not open with the current key".
    std::optional<std::string> unreadable;
    // What the reader must also tell, one sentence each without "Warning: ": lines skipped, kept
    // copies, why the logs cannot be shown, a read that failed.
    std::vector<std::string> warnings;
    bool failed = false;  // the read broke off: what was handed over is to be dropped
};

// "input/output logs cannot be shown: <why>." (the warning `sessions show` gives)
std::string unreadableLogsText(const std::string& why);

// The session's records that have not expired, in log order, handed to `each`, with the key
// the store holds now (never made here). Logging that was never set up (no key, no log) gives
// none silently. Reading never prunes.
SessionLogRead readSessionLogs(const std::string& source, const std::string& sessionID,
                               const std::function<void(InputOutputLogRecord&&)>& each);

}  // namespace corvane::cli
