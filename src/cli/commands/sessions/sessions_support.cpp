#include "cli/commands/sessions/sessions_support.hpp"

#include <algorithm>
#include <exception>
#include <ostream>
#include <string>

#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/records/session_report_store.hpp"

namespace corvane::cli {
namespace {

std::vector<SessionReportEvent> readEvents(const SessionEventFilter& keep,
                                           const std::function<void(const std::exception&)>& failed) {
    std::vector<SessionReportEvent> events;
    try {
        SessionReportStore::forEachEvent(
            SessionReportStore::defaultURL(),
            [&](SessionReportEvent&& event) {
                if (!keep || keep(event)) events.push_back(std::move(event));
            },
            [&](std::uint64_t count) {
                if (!keep) events.reserve(count);
            });
    } catch (const std::exception& error) {
        // Readers go on as if nothing were recorded.
        events.clear();
        failed(error);
    }
    return events;
}

}  // namespace

std::vector<SessionReportEvent> recordedEvents(CommandContext& context, const SessionEventFilter& keep) {
    return readEvents(keep, [&](const std::exception& error) {
        context.err << std::string("Warning: could not read the session journal: ") + errorText(error) + "\n"
                    << std::flush;
    });
}

std::vector<SessionReportEvent> recordedEventsQuietly(const SessionEventFilter& keep) {
    return readEvents(keep, [](const std::exception&) {});
}

SessionEventFilter sessionIDFilter(std::string_view sessionID) {
    return [id = std::string(sessionID)](const SessionReportEvent& event) {
        return text::equalsIgnoringAsciiCase(event.sessionID, id);
    };
}

std::optional<SessionDetailPayload> sessionDetail(std::vector<SessionReportEvent> events) {
    auto summaries = SessionSummaryPayload::build(events);
    if (summaries.empty()) return std::nullopt;
    // Stable: events of the same time keep journal order (journal file, then archives).
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.record.timestamp < b.record.timestamp; });
    SessionDetailPayload detail;
    detail.summary = std::move(summaries.front());
    detail.requests.reserve(events.size());
    for (auto& event : events) detail.requests.push_back(std::move(event.record));
    return detail;
}

}  // namespace corvane::cli
