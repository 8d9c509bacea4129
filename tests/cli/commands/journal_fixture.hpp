/*
 * Builds session journal events and writes journal files for the command tests. Paths come from
 * the CORVANE_SESSION_REPORT_PATH environment variable, so it must be set before these helpers are
 * called.
 */
#pragma once
// Journal events and files for the tests of the commands that read the session journal.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/records/session_report_event.hpp"
#include "support/file_text.hpp"

namespace corvane::testing {

inline std::filesystem::path journalPath() { return std::getenv("CORVANE_SESSION_REPORT_PATH"); }
inline std::filesystem::path archivePath(const std::string& name = "1") {
    return journalPath().parent_path() / ("session-report.archive." + name + ".jsonl");
}

// Each event gets a fresh random id. `time` must be an ISO 8601 text that parses, because the
// parse result is dereferenced.
inline SessionReportEvent journalEvent(const std::string& source, const std::string& session, const std::string& time,
                                       const std::string& model = "gpt-4o", std::int64_t prompt = 10,
                                       std::int64_t completion = 5) {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.source = source;
    event.sessionID = session;
    event.record.timestamp = *dates::parseIso8601(time);
    event.record.model = model;
    event.record.promptTokens = prompt;
    event.record.completionTokens = completion;
    event.record.durationSeconds = 0.25;
    event.record.path = "/v1/chat/completions";
    return event;
}

// Replaces `file` with exactly these events, one line each.
inline void writeEvents(const std::filesystem::path& file, const std::vector<SessionReportEvent>& events) {
    std::string text;
    // Each event's encoded line gets its own newline, so the file ends with one.
    for (const auto& event : events) text += event.encodedLine() + "\n";
    writeRaw(file, text);
}

}  // namespace corvane::testing
