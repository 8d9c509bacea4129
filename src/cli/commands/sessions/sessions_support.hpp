#pragma once
// What the sessions commands and the MCP history tool share: reading the journal without
// failing on it, and one session's detail.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "core/contract/session_payloads.hpp"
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

}  // namespace corvane::cli
