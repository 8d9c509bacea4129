/*
 * Tests `corvane telemetry`, which reports one client/session attribution as a single JSON line,
 * by running the binary on journals written into a temporary home. One fixture of mixed events is
 * checked against a full golden report and an empty report. Attribution checks must reject bad
 * arguments with usage status 64 before any journal read. Unreadable journals fail with status 1
 * and nothing on stdout. Cost provenance is checked in process through `cli::telemetryReport`, and
 * a final test confirms that token sums saturate at the int64 limit.
 */
#include "cli/commands/telemetry_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "core/format/json.hpp"
#include "core/records/session_report_store.hpp"
#include "journal_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::journalEvent;
using testing::runCorvane;
using testing::writeEvents;

const std::string session = "9a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
// Passing the upper-case id shows that the report matches ids case-insensitively yet prints the
// lower-case form.
const std::string upperSession = "9A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
// The error text expected when an attribution is rejected.
constexpr const char* rejection = "Only client=wayloft with a valid UUID session-id is supported";

// Four events of the session (in both letter cases of client and id) beside two that are not.
std::vector<SessionReportEvent> fixtureEvents() {
    // The only request whose cost is estimated, and the only one with hit/miss cache counts.
    auto estimated = journalEvent("wayloft", session, "2026-03-01T09:00:00Z", "deepseek-chat", 1000, 500);
    estimated.role = "lead";
    estimated.record.providerIdentifier = "deepseek";
    estimated.record.durationSeconds = 1.2345;  // 1234.5 ms rounds away from zero
    estimated.record.promptCacheHitTokens = 600;
    estimated.record.promptCacheMissTokens = 400;

    // Mixed-case client and upper-case id, still counted in the session; its provider reported a
    // cost of 0.25.
    auto reported = journalEvent("WayLoft", upperSession, "2026-03-01T09:01:00Z", "openai/gpt-4o", 200, 100);
    reported.role = "navigator";
    reported.record.providerIdentifier = "openrouter";
    reported.record.providerReportedCostUSD = 0.25;
    reported.record.durationSeconds = 0.5;

    // No role (a journal from before roles), and nested calls observed as an empty list.
    auto legacy = journalEvent("wayloft", session, "2026-03-01T09:02:00Z", "deepseek-chat", 10, 5);
    // The empty server tool call list is what the golden report counts as one observed nested
    // request.
    legacy.record.providerIdentifier = "deepseek";
    legacy.record.serverToolCalls = std::vector<TutorServerToolReceipt>{};
    legacy.record.durationSeconds = 0.0015;

    // Carries only cache write tokens, so it counts as cache-observed without adding to hits or
    // misses.
    auto writeOnly = journalEvent("wayloft", session, "2026-03-01T09:03:00Z", "openai/gpt-4o", 50, 25);
    writeOnly.role = "lead";
    writeOnly.record.providerIdentifier = "openrouter";
    writeOnly.record.promptCacheWriteTokens = 300;
    writeOnly.record.durationSeconds = 2;

    // The other session's reported cost of 9 must not leak into the totals.
    auto otherSession = journalEvent("wayloft", "0f8fad5b-d9cb-469f-a165-70867728950e", "2026-03-01T09:04:00Z");
    otherSession.record.providerReportedCostUSD = 9;
    // Same session id but another client, so it is excluded.
    auto otherClient = journalEvent("fernhold", session, "2026-03-01T09:05:00Z");
    return {estimated, otherSession, reported, legacy, otherClient, writeOnly};
}

// Worked figures: prompt 1000+200+10+50=1260, completion 500+100+5+25=630. Cache coverage is 2 of
// 4 requests = 0.5, and hit rate is 600/(600+400) = 0.6. Average latency is
// (1234.5+500+1.5+2000)/4 = 934 ms. The event without a role is filed under unavailable_legacy.
constexpr const char* golden = R"({
  "schema_version": 2, "client": "wayloft", "session_id": "9a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9",
  "requests": 4, "prompt_tokens": 1260, "completion_tokens": 630, "total_tokens": 1890,
  "models": {"deepseek-chat": 2, "openai/gpt-4o": 2},
  "model_breakdown": {
    "deepseek-chat": {"requests": 2, "prompt_tokens": 1010, "completion_tokens": 505, "total_tokens": 1515,
                      "returned_models": {"deepseek-chat": 2}},
    "openai/gpt-4o": {"requests": 2, "prompt_tokens": 250, "completion_tokens": 125, "total_tokens": 375,
                      "returned_models": {"openai/gpt-4o": 2}}},
  "model_breakdown_scope": "outer_returned_model_not_nested_execution",
  "role_breakdown": {
    "lead": {"requests": 2, "prompt_tokens": 1050, "completion_tokens": 525, "total_tokens": 1575,
             "returned_models": {"deepseek-chat": 1, "openai/gpt-4o": 1}},
    "navigator": {"requests": 1, "prompt_tokens": 200, "completion_tokens": 100, "total_tokens": 300,
                  "returned_models": {"openai/gpt-4o": 1}},
    "unavailable_legacy": {"requests": 1, "prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15,
                           "returned_models": {"deepseek-chat": 1}}},
  "role_breakdown_scope": "outer_request_attribution",
  "nested_role_breakdown": {},
  "nested_accounting": {"schema_version": 1, "observed_requests": 1, "totals_policy": "outer_request_only",
                        "missing_per_call_usage": "unavailable; never inferred from outer totals"},
  "legacy_role_breakdown_available": false,
  "cache_accounting_available": true,
  "cache_observed_requests": 2,
  "cache_telemetry_coverage": 0.5,
  "cost": {"provider_reported_usd": 0.25, "estimated_usd": 0.00019768, "provider_reported_requests": 1,
           "estimated_requests": 1, "unpriced_requests": 2, "provenance": "mixed_or_provider_reported"},
  "average_latency_ms": 934,
  "prompt_cache_hit_tokens": 600, "prompt_cache_miss_tokens": 400, "prompt_cache_write_tokens": 300,
  "cache_hit_rate": 0.6
})";

TEST(TelemetryCommandTest, ReportsTheAttributedSessionAsTheGoldenObject) {
    testing::TempHome home;
    writeEvents(testing::journalPath(), fixtureEvents());

    // The client is trimmed and lower-cased, and the upper-case id is reported in lower case.
    const auto result = runCorvane({"telemetry", "--client", " WayLoft ", "--session-id", upperSession});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    // The whole report is one line, ending in the single newline.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";
    // Forward slashes in keys are written escaped.
    EXPECT_NE(result.out.find(R"("openai\/gpt-4o":)"), std::string::npos) << "slashes are escaped: " << result.out;

    auto report = json::parse(result.out).as_object();
    auto expected = json::parse(golden).as_object();
    ASSERT_TRUE(report["cost"].as_object()["estimated_usd"].is_double());
    // DeepSeek's listed prices: 600 hits, 400 misses and 500 completion tokens.
    EXPECT_NEAR(report["cost"].as_object()["estimated_usd"].as_double(), 0.00019768, 1e-12);
    // The estimate is swapped for the golden literal so floating-point noise cannot break the
    // whole-object comparison.
    report["cost"].as_object()["estimated_usd"] = 0.00019768;
    EXPECT_EQ(report, expected) << result.out;
    EXPECT_TRUE(report["cache_telemetry_coverage"].is_double());

    const auto withJson = runCorvane({"telemetry", "--json", "--client", " WayLoft ", "--session-id", upperSession});
    // --json changes nothing, because the output is always JSON.
    EXPECT_EQ(withJson.out, result.out);
    EXPECT_EQ(withJson.err, "");
}

// Nineteen keys, sorted. With no matching events, both costs are null and the latency and
// cache-count keys are left out entirely. The unknown client is accepted, and it appears
// lower-cased in the report.
TEST(TelemetryCommandTest, AnEmptyReportHasTheNineteenKeysOnly) {
    testing::TempHome home;
    writeEvents(testing::journalPath(), fixtureEvents());
    const auto result =
        runCorvane({"telemetry", "--client", "ZIROZ-ADAVA", "--session-id", upperSession, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              R"({"cache_accounting_available":false,"cache_observed_requests":0,"cache_telemetry_coverage":0,)"
              R"("client":"ziroz-adava","completion_tokens":0,"cost":{"estimated_requests":0,"estimated_usd":null,)"
              R"("provenance":"unavailable","provider_reported_requests":0,"provider_reported_usd":null,)"
              R"("unpriced_requests":0},"legacy_role_breakdown_available":true,"model_breakdown":{},)"
              R"("model_breakdown_scope":"outer_returned_model_not_nested_execution","models":{},)"
              R"("nested_accounting":{"missing_per_call_usage":"unavailable; never inferred from outer totals",)"
              R"("observed_requests":0,"schema_version":1,"totals_policy":"outer_request_only"},)"
              R"("nested_role_breakdown":{},"prompt_tokens":0,"requests":0,"role_breakdown":{},)"
              R"("role_breakdown_scope":"outer_request_attribution","schema_version":2,)"
              R"("session_id":"9a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","total_tokens":0})"
              "\n");
}

TEST(TelemetryCommandTest, RejectedAttributionsAreUsageErrorsBeforeTheJournalIsRead) {
    testing::TempHome home;
    // A journal that cannot be read would fail with status 1: validation comes first.
    fs::create_directories(SessionReportStore::lockURL(testing::journalPath()));
    const std::vector<std::pair<std::string, std::string>> rejected = {
        {"cli", session}, {"mcp", session}, {"wayloft", "not-a-uuid"}, {"wayloft", "  "}, {"", session}};
    for (const auto& [client, id] : rejected) {
        const auto result = runCorvane({"telemetry", "--client", client, "--session-id", id});
        EXPECT_EQ(result.status, 64) << client << " " << id;
        EXPECT_EQ(result.out, "");
        // The rejection message comes first on stderr, and the usage text follows it.
        EXPECT_EQ(result.err.rfind(std::string("Error: ") + rejection + "\n", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("Usage: corvane telemetry"), std::string::npos) << result.err;
    }
    // Leaving out --session-id is also a usage error, and the message names the flag.
    const auto missing = runCorvane({"telemetry", "--client", "wayloft"});
    EXPECT_EQ(missing.status, 64);
    EXPECT_NE(missing.err.find("--session-id"), std::string::npos) << missing.err;
}

TEST(TelemetryCommandTest, AnUnreadableJournalFailsWithNothingOnStandardOutput) {
    // A lock that cannot be taken, or a journal that is no regular file.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"lock", [](const fs::path& journal) {
             writeEvents(journal, fixtureEvents());
             fs::create_directories(SessionReportStore::lockURL(journal));
         }},
        {"it is a folder", [](const fs::path& journal) { fs::create_directories(journal); }},
        {"it is a FIFO", [](const fs::path& journal) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
        {"it is a device", [](const fs::path& journal) { fs::create_symlink("/dev/null", journal); }},
    };
    for (const auto& [reason, make] : cases) {
        SCOPED_TRACE(reason);
        // A fresh home for each case, so nothing carries over from the previous one.
        testing::TempHome home;
        fs::create_directories(testing::journalPath().parent_path());
        make(testing::journalPath());
        // A valid attribution, so the run gets past validation and reaches the journal.
        const auto result = runCorvane({"telemetry", "--client", "fernhold", "--session-id", session});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
        // The error names the cause: the lock, or the kind of file found at the journal path.
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        // A read failure is not a usage error, so no usage text is printed.
        EXPECT_EQ(result.err.find("Usage"), std::string::npos) << result.err;
    }
}

// The cost figures over a few record shapes, in process.
TEST(TelemetryCommandTest, CostProvenanceFollowsWhatWasReportedAndWhatCouldBeEstimated) {
    testing::TempHome home;
    // A validated attribution is required by the in-process report.
    const auto attribution = *RequestAttribution::validated("wayloft", session, std::nullopt);
    auto priced = [](std::optional<double> reported, std::optional<std::string> provider, const std::string& model) {
        // A million prompt and a million completion tokens, so the expected estimates read as
        // per-million prices.
        auto event = journalEvent("wayloft", session, "2026-03-01T09:00:00Z", model, 1'000'000, 1'000'000);
        event.record.providerReportedCostUSD = reported;
        event.record.providerIdentifier = provider;
        return event;
    };
    struct Case {
        const char* name;
        std::vector<SessionReportEvent> events;
        boost::json::value reported, estimated;
        std::int64_t unpriced;
        const char* provenance;
    };
    // A catalog estimate is made only for a provider spelled exactly "deepseek". An OpenRouter or
    // missing provider without a reported cost stays unpriced. A reported cost leaves the estimate
    // null even when the provider is known.
    const std::vector<Case> cases = {
        {"estimate only", {priced({}, "deepseek", "deepseek-chat")}, nullptr, 0.42, 0, "provider_known_catalog_estimate"},
        {"no metadata", {priced({}, "openrouter", "deepseek-chat"), priced({}, {}, "deepseek-chat")}, nullptr, nullptr,
         2, "unavailable"},
        {"unknown provider", {priced({}, "DeepSeek", "deepseek-chat")}, nullptr, nullptr, 1, "unavailable"},
        {"reported only", {priced(1.5, "deepseek", "deepseek-chat")}, 1.5, nullptr, 0, "mixed_or_provider_reported"},
    };
    for (const auto& c : cases) {
        writeEvents(testing::journalPath(), c.events);
        auto report = cli::telemetryReport(testing::journalPath(), attribution, dates::now());
        const auto& cost = report.at("cost").as_object();
        EXPECT_EQ(cost.at("provider_reported_usd"), c.reported) << c.name;
        // An expected estimate is either compared within a tolerance or required to be null.
        if (c.estimated.is_double()) {
            EXPECT_NEAR(cost.at("estimated_usd").as_double(), c.estimated.as_double(), 1e-9) << c.name;
        } else {
            EXPECT_TRUE(cost.at("estimated_usd").is_null()) << c.name;
        }
        EXPECT_EQ(cost.at("unpriced_requests"), c.unpriced) << c.name;
        EXPECT_EQ(cost.at("provenance"), c.provenance) << c.name;
        // None of these records has cache counts, so the cache figures are left out of the report.
        EXPECT_FALSE(report.contains("prompt_cache_hit_tokens")) << c.name << ": no cache counts";
        EXPECT_FALSE(report.contains("cache_hit_rate")) << c.name;
    }
}

TEST(TelemetryCommandTest, SumsOfADamagedJournalSaturate) {
    testing::TempHome home;
    // Prompts are INT64_MAX twice and completions are INT64_MAX + 1, so every sum overflows.
    auto huge = journalEvent("wayloft", session, "2026-03-01T09:00:00Z", "m", INT64_MAX, INT64_MAX);
    auto more = journalEvent("wayloft", session, "2026-03-01T09:01:00Z", "m", INT64_MAX, 1);
    writeEvents(testing::journalPath(), {huge, more});
    const auto result = runCorvane({"telemetry", "--client", "wayloft", "--session-id", session});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto report = json::parse(result.out).as_object();
    // The top-level totals and the per-model total all clamp to INT64_MAX.
    EXPECT_EQ(report.at("prompt_tokens"), INT64_MAX);
    EXPECT_EQ(report.at("total_tokens"), INT64_MAX);
    EXPECT_EQ(report.at("model_breakdown").at("m").at("total_tokens"), INT64_MAX);
}

}  // namespace
}  // namespace corvane
