/*
 * Checks how request records are folded into one session's telemetry. The folded values are
 * request and token totals, per-model counts, an average latency in whole milliseconds, cache
 * counters and the first and last request times. The `aggregate` overload that takes journal
 * events keeps only events whose source and session match a `RequestAttribution`; the other
 * overload folds every record it is given. `ClientSessionEnvironment::attribution` builds that
 * attribution from environment variables, or returns nothing when they do not describe a known
 * client session.
 */
#include "core/records/attributed_session_telemetry.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <gtest/gtest.h>

#include "core/records/session_report_store.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

// Lower-case session ID. The fixture journal also writes it in upper case, and the test expects
// both spellings to count as the same session.
const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every record carries 100 prompt and 10 completion tokens, so each one adds 110 to
// `totalTokens()`. A cache count left as `nullopt` stands for a field missing from the record.
RequestRecord record(const std::string& model, double seconds, std::optional<std::int64_t> hit = std::nullopt,
                     std::optional<std::int64_t> miss = std::nullopt, std::optional<std::int64_t> write = std::nullopt) {
    RequestRecord r;
    r.timestamp = *dates::parseIso8601("2026-03-01T12:00:00Z");
    r.model = model;
    r.promptTokens = 100;
    r.completionTokens = 10;
    r.durationSeconds = seconds;
    r.promptCacheHitTokens = hit;
    r.promptCacheMissTokens = miss;
    r.promptCacheWriteTokens = write;
    return r;
}

// A journal line as the proxy writes it.
std::string line(const std::string& source, const std::string& sessionID, const std::string& timestamp,
                 const std::string& model, int prompt, int completion, double seconds, const std::string& cache) {
    // Each line gets a fresh random upper-case ID, so no two lines share an ID. The `cache`
    // argument is pasted as raw JSON members just before the record object closes.
    return R"({"id":")" + Uuid::random().upper() + R"(","schemaVersion":2,"source":")" + source +
           R"(","sessionID":")" + sessionID + R"(","role":"lead","record":{"timestamp":")" + timestamp +
           R"(","model":")" + model + R"(","promptTokens":)" + std::to_string(prompt) +
           R"(,"completionTokens":)" + std::to_string(completion) + R"(,"durationSeconds":)" + std::to_string(seconds) +
           R"(,"path":"\/v1\/messages","wasStreaming":true)" + cache + "}}\n";
}

// An empty input must compare equal to `empty()`. The average and the first request time are
// absent rather than zero, and with no cache counts there is no hit rate.
TEST(AttributedSessionTelemetryTest, NothingToAggregateIsEmpty) {
    const auto telemetry = AttributedSessionTelemetry::aggregate(std::vector<RequestRecord>{});
    EXPECT_EQ(telemetry, AttributedSessionTelemetry::empty());
    EXPECT_FALSE(telemetry.averageLatencyMs);
    EXPECT_FALSE(telemetry.firstRequestAt);
    EXPECT_FALSE(telemetry.cacheHitRate());
    EXPECT_FALSE(telemetry.cacheAccountingAvailable());
    EXPECT_EQ(telemetry.totalTokens(), 0);
}

// 0.0025 s is 2.5 ms and rounds up to 3, while 0.0015 s is 1.5 ms and rounds up to 2. (3 + 2) / 2
// floors to 2, which shows integer division after per-record rounding.
TEST(AttributedSessionTelemetryTest, LatencyRoundsEachRecordHalfUpThenAveragesDown) {
    const auto telemetry = AttributedSessionTelemetry::aggregate({record("m", 0.0025), record("m", 0.0015)});
    EXPECT_EQ(telemetry.averageLatencyMs, 2);
    EXPECT_EQ(telemetry.requests, 2);
    EXPECT_EQ(telemetry.totalTokens(), 220);
}

// Non-finite, negative and very large durations still add a request and its tokens, but are left
// out of the average. 1e16 s is 1e19 ms, which is beyond the range of int64. When every duration
// is rejected, as in the `{1e308}` case, the expected average is 0 and not absent.
TEST(AttributedSessionTelemetryTest, DamagedDurationsCountAsRequestsButStayOutOfTheAverage) {
    const double nan = std::nan("");
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> seconds;
        std::int64_t average;
    };
    const std::vector<Case> cases = {
        {{1.0, 3.0}, 2000},      {{1.0, 1e308}, 1000}, {{2.0, -1e308}, 2000}, {{3.0, nan}, 3000},
        {{4.0, infinity}, 4000}, {{0.5, 1e16}, 500},   {{1e308}, 0},
        {{2.0, -26.991409}, 2000},  // written while durations followed a wall clock set back
    };
    for (const auto& testCase : cases) {
        std::vector<RequestRecord> records;
        for (const double seconds : testCase.seconds) records.push_back(record("m", seconds));
        const auto telemetry = AttributedSessionTelemetry::aggregate(records);
        // Streaming the last duration labels which case failed.
        EXPECT_EQ(telemetry.requests, static_cast<std::int64_t>(records.size())) << testCase.seconds.back();
        EXPECT_EQ(telemetry.totalTokens(), 110 * telemetry.requests);
        EXPECT_EQ(telemetry.averageLatencyMs, testCase.average) << testCase.seconds.back();
    }
}

// Model names are map keys compared byte for byte, so "GLM" sorts before "glm" and the two are
// kept apart.
TEST(AttributedSessionTelemetryTest, ModelsAreCountedByExactText) {
    const auto telemetry = AttributedSessionTelemetry::aggregate({record("glm", 1), record("GLM", 1), record("glm", 1)});
    EXPECT_EQ(telemetry.models, (std::map<std::string, std::int64_t>{{"GLM", 1}, {"glm", 2}}));
}

// The hit rate uses only records that carry both a hit and a miss count: 30 / (30 + 10) = 0.75.
// The hit-only record still adds 50 to the hit total. A record counts as observed when any cache
// field is present, even a write count of zero. Present zeros give no rate because the denominator
// is 0.
TEST(AttributedSessionTelemetryTest, CacheCountsAndHitRate) {
    struct Case {
        const char* name;
        std::vector<RequestRecord> records;
        std::int64_t hit, miss, observed;
        std::optional<double> rate;
        bool available;
    };
    const std::vector<Case> cases = {
        {"hit+miss and hit only", {record("m", 1, 30, 10), record("m", 1, 50)}, 80, 10, 2, 0.75, true},
        {"only a write count of zero", {record("m", 1, std::nullopt, std::nullopt, 0)}, 0, 0, 1, std::nullopt, true},
        {"no cache counts", {record("m", 1), record("m", 1)}, 0, 0, 0, std::nullopt, false},
        {"present zeros for both", {record("m", 1, 0, 0)}, 0, 0, 1, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto telemetry = AttributedSessionTelemetry::aggregate(c.records);
        EXPECT_EQ(telemetry.promptCacheHitTokens, c.hit) << c.name;
        EXPECT_EQ(telemetry.promptCacheMissTokens, c.miss) << c.name;
        EXPECT_EQ(telemetry.cacheObservedRequests, c.observed) << c.name;
        EXPECT_EQ(telemetry.cacheHitRate(), c.rate) << c.name;
        EXPECT_EQ(telemetry.cacheAccountingAvailable(), c.available) << c.name;
    }
}

// Six journal lines are written, and only the first three belong to this session. The second line
// uses "Wayloft" and the upper-case session, yet the test expects it to count. The last three
// differ in source or session and must be dropped. The attribution's role, "navigator", differs
// from the journal's "lead", and the events still match.
TEST(AttributedSessionTelemetryTest, FixtureJournalAggregatesOneClientSession) {
    testing::TempHome home;
    const auto journal = SessionReportStore::defaultURL();
    std::filesystem::create_directories(journal.parent_path());
    const std::string upperSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    std::ofstream(journal)
        << line("wayloft", session, "2026-03-01T12:00:05Z", "glm-5", 1000, 50, 1.2345,
                R"(,"promptCacheHitTokens":300,"promptCacheMissTokens":700)")
        << line("Wayloft", upperSession, "2026-03-01T11:59:00Z", "glm-5", 200, 20, 0.5, R"(,"promptCacheWriteTokens":64)")
        << line("wayloft", session, "2026-03-01T12:10:00Z", "kimi-k3", 400, 30, 2.0,
                R"(,"promptCacheHitTokens":100)")
        << line("fernhold", session, "2026-03-01T12:00:00Z", "glm-5", 9999, 9999, 9.0, "")
        << line("wayloft", "aaaaaaaa-d9cb-469f-a165-70867728950e", "2026-03-01T12:00:00Z", "glm-5", 9999, 9999, 9.0, "")
        << line("cli", "PROXY", "2026-03-01T12:00:00Z", "glm-5", 9999, 9999, 9.0, "");

    // `readEvents` returns all six events; the filtering happens in `aggregate`.
    const auto events = SessionReportStore::readEvents(journal);
    ASSERT_EQ(events.size(), 6u);
    const auto telemetry =
        AttributedSessionTelemetry::aggregate(events, RequestAttribution{"wayloft", session, "navigator"});
    EXPECT_EQ(telemetry.requests, 3);
    // 1000 + 200 + 400 prompt tokens; 50 + 20 + 30 = 100 completion tokens.
    EXPECT_EQ(telemetry.promptTokens, 1600);
    EXPECT_EQ(telemetry.completionTokens, 100);
    EXPECT_EQ(telemetry.totalTokens(), 1700);
    EXPECT_EQ(telemetry.models, (std::map<std::string, std::int64_t>{{"glm-5", 2}, {"kimi-k3", 1}}));
    // 1.2345 s rounds to 1235 ms, then (1235 + 500 + 2000) / 3 = 1245 after flooring.
    EXPECT_EQ(telemetry.averageLatencyMs, (1235 + 500 + 2000) / 3);
    EXPECT_EQ(telemetry.promptCacheHitTokens, 400);
    EXPECT_EQ(telemetry.promptCacheMissTokens, 700);
    EXPECT_EQ(telemetry.promptCacheWriteTokens, 64);
    EXPECT_EQ(telemetry.cacheObservedRequests, 3);
    // Only the first line has both hit and miss counts: 300 / (300 + 700) = 0.3.
    EXPECT_DOUBLE_EQ(*telemetry.cacheHitRate(), 0.3);
    EXPECT_TRUE(telemetry.cacheAccountingAvailable());
    // The earliest timestamp comes from the second line written, so first and last are the minimum
    // and maximum times, not the journal order.
    EXPECT_EQ(telemetry.firstRequestAt, dates::parseIso8601("2026-03-01T11:59:00Z"));
    EXPECT_EQ(telemetry.lastRequestAt, dates::parseIso8601("2026-03-01T12:10:00Z"));

    // The same events with an unknown source match nothing and give the empty telemetry.
    EXPECT_EQ(AttributedSessionTelemetry::aggregate(events, RequestAttribution{"ziroz-adava", session, "lead"}),
              AttributedSessionTelemetry::empty());
}

// A session ID alone gives source "wayloft" and role "lead", with the UUID in lower case. Blanks
// around the ID are trimmed, and `OPENCODE_CLIENT` is lower-cased into the source. The client
// "opencode", an ID that is not a UUID, or a missing ID each give no attribution.
TEST(ClientSessionEnvironmentTest, AttributionFromTheEnvironment) {
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(ClientSessionEnvironment::attribution(Env{{"WLFT_SESSION_ID", upper}}),
              (RequestAttribution{"wayloft", session, "lead"}));
    EXPECT_EQ(ClientSessionEnvironment::attribution(Env{{"WLFT_SESSION_ID", " " + upper}, {"OPENCODE_CLIENT", "Fernhold"}}),
              (RequestAttribution{"fernhold", session, "lead"}));
    EXPECT_FALSE(ClientSessionEnvironment::attribution(Env{{"WLFT_SESSION_ID", upper}, {"OPENCODE_CLIENT", "opencode"}}));
    EXPECT_FALSE(ClientSessionEnvironment::attribution(Env{{"WLFT_SESSION_ID", "not-a-uuid"}}));
    EXPECT_FALSE(ClientSessionEnvironment::attribution(Env{{"OPENCODE_CLIENT", "wayloft"}}));

    // The overload with no arguments reads the process environment. Setting a variable to
    // `nullopt` unsets it, so no stray client name from the test runner can change the source.
    testing::TempHome home;
    home.setEnv("WLFT_SESSION_ID", upper);
    home.setEnv("OPENCODE_CLIENT", std::nullopt);
    EXPECT_EQ(ClientSessionEnvironment::attribution(), (RequestAttribution{"wayloft", session, "lead"}));
}

}  // namespace
}  // namespace corvane
