// "get_session_stats" and "get_session_history": the usage of this server's session and the
// sessions recorded in the journal.
#include <exception>
#include <string>

#include "cli/commands/sessions/sessions_support.hpp"
#include "cli/mcp/answer_budget.hpp"
#include "cli/mcp/mcp_consent.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/usage_tool_payloads.hpp"
#include "cli/mcp/usage_tools.hpp"
#include "core/format/text.hpp"
#include "core/records/attributed_session_telemetry.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli::mcp {
namespace {

// Uptime is only shown for the in-process counters. Journal-attributed usage leaves it out of the
// text, even though its payload carries the process uptime.
std::string statsLines(const SessionStatsToolPayload& payload, bool withUptime) {
    std::string text = "\n  Requests: " + std::to_string(payload.requests) +
                       "\n  Tokens: " + std::to_string(payload.totalTokens) +
                       " (prompt: " + std::to_string(payload.promptTokens) +
                       ", completion: " + std::to_string(payload.completionTokens) + ")" +
                       "\n  Avg Latency: " + latencyText(payload.averageLatencyMs);
    if (withUptime) text += "\n  Uptime: " + std::to_string(payload.uptimeSeconds) + "s";
    return text + "\n  Models: " + modelCountsText(payload.models);
}

// Used when the environment names a client session. Usage is aggregated from the journal events of
// that client and session ID, and only the uptime comes from this process's snapshot.
ToolResult attributedStats(std::string_view tool, const RequestAttribution& attribution,
                           const SessionStats::Snapshot& snapshot) {
    // Only this session's events are kept while reading; a journal that cannot be read is empty.
    const auto events = recordedEventsQuietly([&](const SessionReportEvent& event) {
        // Both fields compare ignoring ASCII case, so an event with source "MCP" matches the
        // client "mcp".
        return text::equalsIgnoringAsciiCase(event.source, attribution.client) &&
               text::equalsIgnoringAsciiCase(event.sessionID, attribution.sessionID);
    });
    const auto usage = AttributedSessionTelemetry::aggregate(events, attribution);
    SessionStatsToolPayload payload;
    payload.requests = usage.requests;
    payload.totalTokens = usage.totalTokens();
    payload.promptTokens = usage.promptTokens;
    payload.completionTokens = usage.completionTokens;
    payload.averageLatencyMs = usage.averageLatencyMs;
    payload.uptimeSeconds = snapshot.uptimeSeconds;
    payload.models = usage.models;
    payload.promptCacheHitTokens = usage.promptCacheHitTokens;
    payload.promptCacheMissTokens = usage.promptCacheMissTokens;
    payload.promptCacheWriteTokens = usage.promptCacheWriteTokens;
    payload.cacheHitRate = usage.cacheHitRate();
    payload.cacheAccountingAvailable = usage.cacheAccountingAvailable();
    payload.scope = SessionStatsToolPayload::Scope::attributedSession;
    payload.attributed = true;
    payload.sessionID = attribution.sessionID;
    payload.source = attribution.client;
    payload.firstRequestAt = usage.firstRequestAt;
    payload.lastRequestAt = usage.lastRequestAt;
    std::string text = "Session Stats (" + attribution.client + " session " + attribution.sessionID + "):" +
                       statsLines(payload, false);
    const WholeAnswer whole{"corvane telemetry --client " + commandWord(attribution.client) + " --session-id " +
                            commandWord(attribution.sessionID)};
    return toolSuccess(tool, payload.toJson(), std::move(text), {}, whole);
}

// Reports this process's own SessionStats counters. They only move while this MCP process serves a
// proxy.
ToolResult inProcessStats(std::string_view tool, const SessionStats::Snapshot& snapshot, const std::string& sessionID) {
    SessionStatsToolPayload payload;
    payload.requests = snapshot.totalRequests;
    payload.totalTokens = snapshot.totalTokens;
    payload.promptTokens = snapshot.totalPromptTokens;
    payload.completionTokens = snapshot.totalCompletionTokens;
    payload.averageLatencyMs = snapshot.avgLatencyMs;
    payload.uptimeSeconds = snapshot.uptimeSeconds;
    payload.models = snapshot.modelDistribution;
    payload.promptCacheHitTokens = snapshot.totalPromptCacheHitTokens;
    payload.promptCacheMissTokens = snapshot.totalPromptCacheMissTokens;
    payload.promptCacheWriteTokens = snapshot.totalPromptCacheWriteTokens;
    payload.cacheHitRate = snapshot.cacheHitRate;
    payload.cacheAccountingAvailable = snapshot.cacheAccountingAvailable;
    std::vector<NextAction> actions;
    // Zero requests is the only case that adds an action; it points the agent to
    // get_session_history for recorded usage.
    if (payload.requests == 0) {
        actions.push_back(mcpToolAction("list_recorded_sessions", "get_session_history",
                                     "This process serves no proxy, so these counters stay at zero. Use "
                                     "get_session_history to see recorded sessions and their real usage."));
    }
    std::string text = "Session Stats (proxy running in this MCP process only):" + statsLines(payload, true);
    // The in-process proxy journals what it serves under this server's session.
    const WholeAnswer whole{"corvane sessions show " + commandWord(sessionID)};
    return toolSuccess(tool, payload.toJson(), std::move(text), std::move(actions), whole);
}

// The session's records that have not expired, from the first while they fit in what the answer
// has left, how many there are in all, and what `sessions show` would warn of them. A read
// that fails gives none. A read never prunes: that is the recorder's.
struct ListedLogRecords {
    boost::json::array listed;
    // Counts every record read, including those left out, so listed.size() below total means the
    // answer budget ran out.
    std::size_t total = 0;
    SessionLogRead read;
};

// Once the budget refuses a record, `room` stays false, and later records are counted but never
// listed, even small ones. With 100 bytes left and records of 10, 500 and 5 bytes: the first is
// listed, the second refused, the third only counted, giving total 3 and listed 1.
ListedLogRecords sessionLogRecords(const std::string& sessionID, AnswerBudget& budget) {
    ListedLogRecords result;
    bool room = true;
    result.read = readSessionLogs("mcp", sessionID, [&](InputOutputLogRecord&& record) {
        ++result.total;
        if (room) {
            boost::json::value item = record.toJson();
            room = budget.take(item);
            if (room) result.listed.push_back(std::move(item));
        }
    });
    // A failed read drops whatever was gathered, so the caller sees zero records rather than a
    // partial count.
    if (result.read.failed) {
        result.listed.clear();
        result.total = 0;
    }
    return result;
}

// Lists the summaries of every session in the journal. An empty journal answers with its own
// sentence and skips the budget.
ToolResult sessionList(std::string_view tool) {
    const SessionsListPayload list{SessionSummaryPayload::build(recordedEventsQuietly())};
    if (list.sessions.empty()) return toolSuccess(tool, list.toJson(), "No recorded sessions yet.");
    auto data = list.toJson();
    // Most recently ended first: those that ended longest ago are left out.
    AnswerBudget budget;
    // keepLeading trims the array from its end and returns how many entries it removed. For
    // example, with 40 sessions of which 32 fit, leftOut is 8. The text still says "40 recorded
    // session(s)" and adds the note and a list_all_sessions action.
    const auto leftOut = budget.keepLeading(data.at("sessions").as_array());
    std::string text = std::to_string(list.sessions.size()) + " recorded session(s)";
    std::vector<NextAction> actions;
    if (leftOut > 0) {
        const std::string command = "corvane sessions list";
        text += leftOutNote(std::to_string(leftOut) + " session(s) that ended longest ago", command);
        actions.push_back(leftOutAction("list_all_sessions", command));
    }
    return toolSuccess(tool, std::move(data), text + ".", std::move(actions));
}

}  // namespace

// The snapshot is taken on both paths, because the attributed answer still reports this process's
// uptime.
ToolOutcome sessionStatsTool(const ToolCallContext& call) {
    const auto snapshot = call.proxyState.sessionStats->snapshot();
    if (const auto attribution = ClientSessionEnvironment::attribution()) {
        return attributedStats(call.tool, *attribution, snapshot);
    }
    return inProcessStats(call.tool, snapshot, call.proxyState.sessionID);
}

ToolOutcome sessionHistoryTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    // include_logs is validated before the listing branch, so a non-boolean include_logs fails
    // with E035 even when no session_id is given.
    const auto sessionID = stringArgument(call.arguments, "session_id", std::nullopt, tool);
    if (sessionID.error) return *sessionID.error;
    bool includeLogs = false;
    if (const auto* value = argumentValue(call.arguments, "include_logs")) {
        if (!value->is_bool()) return toolError(tool, "E035", "Invalid include_logs argument. Expected boolean.");
        includeLogs = value->get_bool();
    }

    // Without session_id the answer is the session list, and include_logs has no effect.
    if (!sessionID.value) return sessionList(tool);

    const std::string& id = *sessionID.value;
    // sessionDetail gives nothing when no journal event carries this ID; that becomes E060.
    auto detail = sessionDetail(recordedEventsQuietly(sessionIDFilter(id)));
    if (!detail) {
        return toolError(tool, "E060", "No recorded session found with ID '" + id + "'.",
                         std::string("Call get_session_history without session_id to see recorded session IDs."));
    }
    std::string text = "Session " + detail->summary.id + ": " + std::to_string(detail->summary.requestCount) +
                       " request(s), " + std::to_string(detail->summary.totalTokens) + " tokens";
    // Two separate consents, both needed and checked in this order: the environment setting
    // (E061), then the per-call allow_io_log_read flag (E062). Both are checked before any log is
    // read.
    if (includeLogs) {
        if (!MCPIOSessionLogConsent::environmentAllowsReads()) {
            return toolError(tool, "E061_IO_LOG_READ_NOT_ALLOWED",
                             "MCP input/output log reads are disabled for this server session.",
                             std::string("Ask the user to export logs from the Corvane app or CLI, or restart MCP "
                                         "with CORVANE_MCP_ALLOW_IO_LOGS=1 before retrying with explicit per-call "
                                         "consent."));
        }
        if (!flagArgument(call.arguments, "allow_io_log_read")) {
            return toolError(tool, "E062_IO_LOG_READ_NOT_ALLOWED",
                             "get_session_history include_logs requires explicit per-call confirmation.",
                             std::string("After the user confirms exposing decrypted prompts and outputs for this "
                                         "session, retry with allow_io_log_read: true."));
        }
    }

    // The requests first, then the logs, each from its start while the answer has room.
    auto data = detail->toJson();
    // One budget is shared: the requests take their share first, and the logs get only what
    // remains.
    AnswerBudget budget;
    std::vector<std::string> leftOut;
    if (const auto requests = budget.keepLeading(data.at("requests").as_array()); requests > 0) {
        leftOut.push_back(std::to_string(requests) + " request(s)");
    }
    std::vector<NextAction> actions;
    std::string warnings;  // what `sessions show` says on standard error
    if (includeLogs) {
        auto logs = sessionLogRecords(id, budget);
        // A log that does not open is not an empty one: no "logs" then, and the reason instead.
        if (!logs.read.unreadable) text += logRecordCountText(logs.total);
        if (logs.listed.size() < logs.total) {
            leftOut.push_back(std::to_string(logs.total - logs.listed.size()) + " input/output log record(s)");
        }
        if (!logs.read.unreadable) data["logs"] = std::move(logs.listed);
        // Warnings are appended after everything else in the text, including the left-out note, in
        // the form `sessions show` prints them.
        for (const auto& warning : logs.read.warnings) warnings += "\nWarning: " + warning;
        if (logs.read.unreadable) {
            NextAction told{.id = "io_logs_unreadable", .kind = NextAction::Kind::user};
            told.message = "Warning: " + unreadableLogsText(*logs.read.unreadable);
            actions.push_back(std::move(told));
        }
    }
    if (!leftOut.empty()) {
        // The command only asks for logs when this call did, so following it reproduces the same
        // view in full.
        const std::string command =
            "corvane sessions show " + commandWord(id) + (includeLogs ? " --include-logs" : "");
        // At most two kinds can be left out, requests and log records, so two entries join with
        // "and", for example "3 request(s) and 12 input/output log record(s)".
        text += leftOutNote(leftOut.size() == 1 ? leftOut[0] : leftOut[0] + " and " + leftOut[1], command);
        actions.push_back(leftOutAction("show_whole_session", command));
    }
    return toolSuccess(tool, std::move(data), std::move(text) + warnings, std::move(actions));
}

}  // namespace corvane::cli::mcp
