#pragma once
// What the sessions commands share: reading the journal without failing on it.
#include <functional>
#include <vector>

#include "cli/command.hpp"
#include "core/records/session_report_event.hpp"

namespace corvane::cli {

// The events of the journal at its default place that `keep` accepts (all without one), in
// journal order. A journal that cannot be read counts as empty and leaves one line
// "Warning: could not read the session journal: <description>" on standard error.
std::vector<SessionReportEvent> recordedEvents(CommandContext& context,
                                               const std::function<bool(const SessionReportEvent&)>& keep = {});

}  // namespace corvane::cli
