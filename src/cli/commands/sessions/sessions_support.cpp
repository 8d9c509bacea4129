/*
 * Holds what the sessions commands share. It reads the journal at its default place, optionally
 * through a filter, and turns a failed read into an empty result plus a warning or nothing. It
 * builds one session's detail from its events sorted by time, and it reads the session's
 * input/output log records through the production recorder. All log troubles are collected as
 * warning sentences and an unreadable reason instead of being thrown.
 */
#include "cli/commands/sessions/sessions_support.hpp"

#include <algorithm>
#include <exception>
#include <ostream>
#include <string>

#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_report_store.hpp"

namespace corvane::cli {
namespace {

// With no filter, the count callback reserves room for the whole journal; a filter keeps an
// unknown share, so nothing is reserved then.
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
        // failed runs after the clear, so no partial result ever reaches the caller.
        failed(error);
    }
    return events;
}

}  // namespace

std::vector<SessionReportEvent> recordedEvents(CommandContext& context, const SessionEventFilter& keep) {
    // On failure, one warning line goes to standard error and the vector returned is empty.
    return readEvents(keep, [&](const std::exception& error) {
        context.err << std::string("Warning: could not read the session journal: ") + errorText(error) + "\n"
                    << std::flush;
    });
}

std::vector<SessionReportEvent> recordedEventsQuietly(const SessionEventFilter& keep) {
    // Failures are swallowed, and the result is simply empty.
    return readEvents(keep, [](const std::exception&) {});
}

SessionEventFilter sessionIDFilter(std::string_view sessionID) {
    // The id is copied into the lambda, so the filter stays valid after the caller's string_view
    // goes away.
    return [id = std::string(sessionID)](const SessionReportEvent& event) {
        return text::equalsIgnoringAsciiCase(event.sessionID, id);
    };
}

std::optional<SessionDetailPayload> sessionDetail(std::vector<SessionReportEvent> events) {
    // Only the first summary is used, so callers are to pass events of one session. An empty input
    // gives no summary and so no detail.
    auto summaries = SessionSummaryPayload::build(events);
    if (summaries.empty()) return std::nullopt;
    // Stable: events of the same time keep journal order (journal file, then archives).
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.record.timestamp < b.record.timestamp; });
    SessionDetailPayload detail;
    detail.summary = std::move(summaries.front());
    detail.requests.reserve(events.size());
    // Records are moved out of the by-value events, which leaves the caller's vector untouched.
    for (auto& event : events) detail.requests.push_back(std::move(event.record));
    return detail;
}

namespace {

// Any filesystem error, a non-regular file or an empty file all count as having no lines.
bool hasLines(const std::filesystem::path& log) {
    std::error_code error;
    return std::filesystem::is_regular_file(log, error) && std::filesystem::file_size(log, error) > 0 && !error;
}

}  // namespace

std::string unreadableLogsText(const std::string& why) {
    return "input/output logs cannot be shown: " + why + ".";
}

SessionLogRead readSessionLogs(const std::string& source, const std::string& sessionID,
                               const std::function<void(InputOutputLogRecord&&)>& each) {
    SessionLogRead read;
    try {
        // No recorder means no key. A non-empty log at the configured place is then reported as
        // unreadable, while a missing or empty one gives nothing.
        auto recorder = InputOutputLoggingRecorder::productionIfKeyExists(source);
        if (!recorder) {
            const auto log = InputOutputLoggingRecorder::resolvedLogURL(
                InputOutputLoggingPreferencesStore(InputOutputLoggingPreferencesStore::defaultURL()));
            if (hasLines(log)) read.unreadable = "the log " + log.string() + " exists, but there is no key to open it";
        } else {
            auto& store = *recorder->logStore();
            // The current time is passed with the session id, and the callback returns true for
            // every record it forwards.
            const auto scan = store.forEachRecord({sessionID, dates::now()}, [&](InputOutputLogRecord&& record) {
                each(std::move(record));
                return true;
            });
            // An unreadable scan skips the damaged-line and foreign-line warnings.
            if (scan.unreadable()) {
                read.unreadable = "the log " + store.url().string() + " does not open with the current key";
            } else {
                // Damaged lines: a write cut short by a full disk.
                if (scan.damagedLines > 0) {
                    read.warnings.push_back("skipped " + std::to_string(scan.damagedLines) + " damaged line" +
                                            (scan.damagedLines == 1 ? "" : "s") + " of the input/output log " +
                                            store.url().string() + ".");
                }
                if (scan.foreignLines > 0) {
                    read.warnings.push_back(foreignLinesText(scan.foreignLines, store.url()) + "; such lines are skipped.");
                }
            }
            // Kept copies are warned about whatever the scan found.
            for (const auto& kept : store.unreadableCopies()) {
                read.warnings.push_back("an earlier input/output log that did not open with the key of its time is kept as " +
                                        kept.string() + ".");
            }
        }
        // Every unreadable case also becomes a warning, so a caller that only prints warnings
        // still tells it.
        if (read.unreadable) read.warnings.push_back(unreadableLogsText(*read.unreadable));
    } catch (const std::exception& error) {
        // A thrown error replaces every warning gathered so far with this one and clears
        // unreadable. Records already passed to each cannot be taken back, which is what failed
        // signals.
        read.warnings = {std::string("could not read the input/output logs: ") + errorText(error)};
        read.unreadable.reset();
        read.failed = true;
    }
    return read;
}

}  // namespace corvane::cli
