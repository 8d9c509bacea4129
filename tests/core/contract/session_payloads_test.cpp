/*
 * Checks how SessionSummaryPayload::build folds journal events into one summary per session id,
 * and how the summary, list and detail payloads serialise. Summaries come out newest session
 * first. Within a session, the source is taken from the earliest event, and the start and end span
 * the earliest and latest timestamps whatever order the events arrive in. Absent dates and absent
 * logs leave their keys out.
 */
#include "core/contract/session_payloads.hpp"

#include "core/format/json.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Builds one event with a fresh random id, a fixed model and path, and the given token counts.
// Both counts default to 1. The time string is dereferenced after parsing, so it must be valid ISO
// 8601.
SessionReportEvent eventAt(const std::string& session, const char* time, const std::string& source,
                           std::int64_t prompt = 1, std::int64_t completion = 1) {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.source = source;
    event.sessionID = session;
    event.record.timestamp = *dates::parseIso8601(time);
    event.record.model = "m";
    event.record.promptTokens = prompt;
    event.record.completionTokens = completion;
    event.record.path = "/v1/messages";
    return event;
}

TEST(SessionSummaryPayload, EmptyJournalGivesNoSessions) {
    // No events give no summaries, and an empty list payload still writes "sessions":[].
    EXPECT_TRUE(SessionSummaryPayload::build({}).empty());
    EXPECT_EQ(json::write(SessionsListPayload{}.toJson(), json::machineReadable), R"({"sessions":[]})");
}

TEST(SessionSummaryPayload, OutOfOrderEventsGiveEarliestSourceAndBothEnds) {
    // Three events for one session, given out of order. The "cli" event is earliest, so it
    // supplies the source even though it is listed second. Worked totals: prompt tokens 10+5+0=15,
    // completion tokens 3+0+0=3, total 18. All three events count as requests, including the one
    // with zero tokens.
    const auto summaries = SessionSummaryPayload::build({
        eventAt("s", "2026-03-01T12:00:10Z", "mcp", 10, 3),
        eventAt("s", "2026-03-01T12:00:00Z", "cli", 5, 0),
        eventAt("s", "2026-03-01T12:00:05Z", "wayloft", 0, 0),
    });
    ASSERT_EQ(summaries.size(), 1u);
    const auto& s = summaries[0];
    EXPECT_EQ(s.source, "cli");
    EXPECT_EQ(s.requestCount, 3);
    EXPECT_EQ(s.startedAt, dates::parseIso8601("2026-03-01T12:00:00Z"));
    EXPECT_EQ(s.endedAt, dates::parseIso8601("2026-03-01T12:00:10Z"));
    EXPECT_EQ(json::write(s.toJson(), json::machineReadable),
              R"({"ended_at":"2026-03-01T12:00:10Z","id":"s","request_count":3,"source":"cli",)"
              R"("started_at":"2026-03-01T12:00:00Z","total_completion_tokens":3,"total_prompt_tokens":15,"total_tokens":18})");
}

TEST(SessionSummaryPayload, NewestSessionFirstAndIdsCompareExactly) {
    // "abc" and "ABC" become separate sessions because ids compare exactly, case included. "abc"
    // holds two events, so its request count is 2. "new" comes first because it falls on the later
    // day.
    const auto summaries = SessionSummaryPayload::build({
        eventAt("abc", "2026-03-01T10:00:00Z", "cli"),
        eventAt("ABC", "2026-03-01T09:00:00Z", "cli"),
        eventAt("new", "2026-03-02T10:00:00Z", "mcp"),
        eventAt("abc", "2026-03-01T11:00:00Z", "cli"),
    });
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries[0].id, "new");
    EXPECT_EQ(summaries[1].id, "abc");
    EXPECT_EQ(summaries[1].requestCount, 2);
    EXPECT_EQ(summaries[2].id, "ABC");
}

TEST(SessionSummaryPayload, AbsentDatesLeaveNoKeys) {
    // Both dates are nullopt, so six keys remain: id, source, request_count and the three token
    // totals.
    const SessionSummaryPayload summary{"x", "cli", 0, 0, 0, 0, std::nullopt, std::nullopt};
    const auto object = summary.toJson();
    EXPECT_FALSE(object.contains("started_at"));
    EXPECT_FALSE(object.contains("ended_at"));
    EXPECT_EQ(object.size(), 6u);
}

TEST(SessionDetailPayload, LogsOnlyWhenAskedAndRecordsKeepCamelCase) {
    const auto event = eventAt("s", "2026-03-01T12:00:00Z", "cli", 7, 2);
    // A detail built from one event's summary and its record, with logs left unset. toJson then
    // writes only "summary" and "requests".
    SessionDetailPayload detail{SessionSummaryPayload::build({event})[0], {event.record}, std::nullopt};
    auto object = detail.toJson();
    EXPECT_EQ(object.size(), 2u);
    EXPECT_TRUE(object.contains("requests") && object.contains("summary"));
    // Records keep their own camelCase keys, while the summary uses snake_case.
    EXPECT_EQ(object.at("requests").at(0).at("promptTokens"), 7);
    EXPECT_EQ(object.at("summary").at("total_prompt_tokens"), 7);
    // An empty logs array is written as "logs":[], so an empty array is kept apart from no logs at
    // all.
    detail.logs = boost::json::array{};
    object = detail.toJson();
    EXPECT_EQ(object.at("logs"), boost::json::array{});
}

}  // namespace
}  // namespace corvane
