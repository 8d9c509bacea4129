#include "cli/commands/sessions/sessions_support.hpp"

#include <exception>
#include <ostream>
#include <string>

#include "core/records/session_report_store.hpp"

namespace corvane::cli {

std::vector<SessionReportEvent> recordedEvents(CommandContext& context,
                                               const std::function<bool(const SessionReportEvent&)>& keep) {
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
        // Listing goes on as if nothing were recorded; the user still learns why.
        events.clear();
        context.err << std::string("Warning: could not read the session journal: ") + error.what() + "\n"
                    << std::flush;
    }
    return events;
}

}  // namespace corvane::cli
