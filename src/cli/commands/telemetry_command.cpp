/*
 * Builds and prints the usage report of one client session as a single JSON line. runTelemetry
 * validates the client and session pair, then telemetryReport reads every journal event, keeps
 * those whose source and session match case-insensitively, and pairs each record with its optional
 * role. From those records it derives totals, per-model and per-role breakdowns, nested
 * accounting, cache figures and a cost summary. telemetryReportLine serialises the finished
 * object, so nothing is printed until the whole report exists.
 */
#include "cli/commands/telemetry_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "cli/support/command_failure.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/format/saturating.hpp"
#include "core/format/text.hpp"
#include "core/models/known_model_metadata.hpp"
#include "core/records/attributed_session_telemetry.hpp"
#include "core/records/session_report_store.hpp"
#include "core/tutor/tutor_response_accounting.hpp"

namespace corvane::cli {
namespace {

// Message of the ValidationError thrown when RequestAttribution::validated rejects the client and
// session pair; the journal is never read in that case.
constexpr const char* rejectedAttribution = "Only client=wayloft with a valid UUID session-id is supported";
// Role-breakdown key for events that carry no role, so they are still counted rather than dropped.
constexpr std::string_view legacyRole = "unavailable_legacy";

struct TelemetryOptions {
    std::string client;
    std::string sessionId;
    bool json = false;  // accepted and ignored: the report is JSON either way
};

// Pairs an event's role with a pointer into the records vector of telemetryReport; the pointer
// stays valid only while that vector is not grown again.
struct SelectedEvent {
    std::optional<std::string> role;
    const RequestRecord* record;
};

// std::map iterates in key order, so the object's keys come out sorted, and each count is copied
// unchanged.
boost::json::object countsObject(const std::map<std::string, std::int64_t>& counts) {
    boost::json::object object;
    for (const auto& [key, count] : counts) object[key] = count;
    return object;
}

// Sums with saturatingAdd so very large counts clamp instead of overflowing. Example: records of
// 10/5 and 3/0 tokens with models a and a give requests 2, prompt 13, completion 5, total 18 and
// returned_models {"a": 2}.
boost::json::object breakdown(const std::vector<const SelectedEvent*>& group) {
    std::int64_t prompt = 0;
    std::int64_t completion = 0;
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> returnedModels;
    for (const auto* event : group) {
        const auto& record = *event->record;
        prompt = saturatingAdd(prompt, record.promptTokens);
        completion = saturatingAdd(completion, record.completionTokens);
        total = saturatingAdd(total, saturatingAdd(record.promptTokens, record.completionTokens));
        ++returnedModels[record.model];
    }
    return {{"requests", static_cast<std::int64_t>(group.size())},
            {"prompt_tokens", prompt},
            {"completion_tokens", completion},
            {"total_tokens", total},
            {"returned_models", countsObject(returnedModels)}};
}

// Groups events by the key keyOf returns, copied into a std::string. Each group keeps journal
// order. Example: models a, b, a become "a" with 2 requests and "b" with 1.
template <typename KeyOf>
boost::json::object breakdowns(const std::vector<SelectedEvent>& events, KeyOf keyOf) {
    std::map<std::string, std::vector<const SelectedEvent*>> groups;
    for (const auto& event : events) groups[std::string(keyOf(event))].push_back(&event);
    boost::json::object object;
    for (const auto& [key, group] : groups) object[key] = breakdown(group);
    return object;
}

// The estimate of one record, tried only in this order of conditions: no reported cost, no
// nested server-tool calls (an empty list included), a known provider, known metadata, a price.
std::optional<double> estimatedCost(const RequestRecord& record, dates::TimePoint now) {
    // A record with a provider-reported cost is counted only in the reported total by costObject,
    // so it never also receives an estimate here.
    if (record.providerReportedCostUSD || record.serverToolCalls || !record.providerIdentifier) return std::nullopt;
    // A provider string that does not map to a known UpstreamProvider yields no estimate.
    const auto provider = UpstreamProvider::fromRawValue(*record.providerIdentifier);
    if (!provider) return std::nullopt;
    // The metadata lookup is made as of `now`, so the same record can be priced differently
    // depending on when the report is built.
    const auto metadata = knownModelMetadata(*provider, record.model, now);
    if (!metadata) return std::nullopt;
    return metadata->estimatedCostUSD(record.promptTokens, record.completionTokens, record.promptCacheHitTokens,
                                      record.promptCacheMissTokens, record.promptCacheWriteTokens);
}

// Splits the records three ways: provider-reported, estimated, and neither. Example: 5 records, 2
// with a reported cost and 1 estimable, give unreported 3 and unpriced_requests 2. One reported
// request is enough for provenance "mixed_or_provider_reported".
boost::json::object costObject(const std::vector<RequestRecord>& records, dates::TimePoint now) {
    std::int64_t reportedRequests = 0;
    double reported = 0;
    for (const auto& record : records) {
        if (!record.providerReportedCostUSD) continue;
        ++reportedRequests;
        reported += *record.providerReportedCostUSD;
    }
    std::int64_t estimatedRequests = 0;
    double estimated = 0;
    for (const auto& record : records) {
        if (auto amount = estimatedCost(record, now)) {
            ++estimatedRequests;
            estimated += *amount;
        }
    }
    const auto unreported = static_cast<std::int64_t>(records.size()) - reportedRequests;
    const char* provenance = reportedRequests > 0    ? "mixed_or_provider_reported"
                             : estimatedRequests > 0 ? "provider_known_catalog_estimate"
                                                     : "unavailable";
    boost::json::object cost;
    // null rather than 0 when no request contributed, so "no data" stays distinct from a zero
    // cost.
    cost["provider_reported_usd"] = reportedRequests > 0 ? boost::json::value(reported) : boost::json::value(nullptr);
    cost["estimated_usd"] = estimatedRequests > 0 ? boost::json::value(estimated) : boost::json::value(nullptr);
    cost["provider_reported_requests"] = reportedRequests;
    cost["estimated_requests"] = estimatedRequests;
    cost["unpriced_requests"] = unreported - estimatedRequests;
    cost["provenance"] = provenance;
    return cost;
}

void runTelemetry(const TelemetryOptions& options, CommandContext& context) {
    // Rejection throws before the journal is read.
    const auto attribution = RequestAttribution::validated(options.client, options.sessionId, std::nullopt);
    if (!attribution) throw ValidationError(rejectedAttribution);
    // Built whole before anything is printed: a read or write failure leaves standard output empty.
    const auto line = telemetryReportLine(telemetryReport(SessionReportStore::defaultURL(), *attribution, dates::now()));
    context.out << line << '\n' << std::flush;
}

}  // namespace

// Builds records and roles as parallel vectors of equal length, one entry per matching event.
boost::json::object telemetryReport(const std::filesystem::path& journal, const RequestAttribution& attribution,
                                    dates::TimePoint now) {
    std::vector<RequestRecord> records;
    std::vector<std::optional<std::string>> roles;
    SessionReportStore::forEachEvent(journal, [&](SessionReportEvent&& event) {
        // Events from another client or session are skipped. The comparison ignores ASCII case
        // only.
        if (!text::equalsIgnoringAsciiCase(event.source, attribution.client) ||
            !text::equalsIgnoringAsciiCase(event.sessionID, attribution.sessionID))
            return;
        roles.push_back(std::move(event.role));
        records.push_back(std::move(event.record));
    });
    // The SelectedEvent list is made only after every record has been collected, because further
    // push_back calls on records could reallocate it and leave the stored pointers dangling.
    std::vector<SelectedEvent> events;
    events.reserve(records.size());
    for (std::size_t index = 0; index < records.size(); ++index) events.push_back({roles[index], &records[index]});

    // Top-level totals come from AggregateSessionTelemetry over all records, while the breakdowns
    // are computed here from the same records.
    const auto telemetry = AttributedSessionTelemetry::aggregate(records);
    // Counts records whose serverToolCalls is set, an empty list included.
    std::int64_t nestedObserved = 0;
    // Stays true when no event matched at all.
    bool everyEventHasRole = true;
    for (const auto& event : events) {
        if (event.record->serverToolCalls) ++nestedObserved;
        if (!event.role) everyEventHasRole = false;
    }
    const bool cacheAvailable = telemetry.cacheAccountingAvailable();

    boost::json::object report;
    report["schema_version"] = 2;
    report["client"] = attribution.client;
    report["session_id"] = attribution.sessionID;
    report["requests"] = telemetry.requests;
    report["prompt_tokens"] = telemetry.promptTokens;
    report["completion_tokens"] = telemetry.completionTokens;
    report["total_tokens"] = telemetry.totalTokens();
    report["models"] = countsObject(telemetry.models);
    report["model_breakdown"] = breakdowns(events, [](const SelectedEvent& event) -> std::string_view {
        return event.record->model;
    });
    report["model_breakdown_scope"] = "outer_returned_model_not_nested_execution";
    report["role_breakdown"] = breakdowns(events, [](const SelectedEvent& event) -> std::string_view {
        return event.role ? std::string_view(*event.role) : legacyRole;
    });
    report["role_breakdown_scope"] = "outer_request_attribution";
    report["nested_role_breakdown"] = TutorResponseAccounting::nestedBreakdown(records);
    report["nested_accounting"] = {{"schema_version", 1},
                                   {"observed_requests", nestedObserved},
                                   {"totals_policy", "outer_request_only"},
                                   {"missing_per_call_usage", "unavailable; never inferred from outer totals"}};
    // True when no event falls under the unavailable_legacy role key, including the case of an
    // empty session.
    report["legacy_role_breakdown_available"] = everyEventHasRole;
    report["cache_accounting_available"] = cacheAvailable;
    report["cache_observed_requests"] = telemetry.cacheObservedRequests;
    // Guards the division for an empty session. Example: 3 cache-observed requests out of 4 give
    // 0.75.
    if (telemetry.requests == 0) {
        report["cache_telemetry_coverage"] = 0;
    } else {
        report["cache_telemetry_coverage"] =
            static_cast<double>(telemetry.cacheObservedRequests) / static_cast<double>(telemetry.requests);
    }
    report["cost"] = costObject(records, now);
    // Optional figures are left out of the object rather than written as null.
    if (telemetry.averageLatencyMs) report["average_latency_ms"] = *telemetry.averageLatencyMs;
    // Cache token fields appear only when cache accounting is available; otherwise the keys are
    // absent.
    if (cacheAvailable) {
        report["prompt_cache_hit_tokens"] = telemetry.promptCacheHitTokens;
        report["prompt_cache_miss_tokens"] = telemetry.promptCacheMissTokens;
        report["prompt_cache_write_tokens"] = telemetry.promptCacheWriteTokens;
        if (auto rate = telemetry.cacheHitRate()) report["cache_hit_rate"] = *rate;
    }
    return report;
}

// Sorted keys and escaped slashes make the output byte-stable for the same report.
std::string telemetryReportLine(const boost::json::object& report) {
    json::WriteOptions options;
    options.sortedKeys = true;
    options.escapeSlashes = true;
    return json::write(report, options);
}

// --client and --session-id are marked required, so CLI11 rejects a missing one before the action
// runs.
void registerTelemetryCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("telemetry", "Report attributed usage for one client session.");
    auto options = std::make_shared<TelemetryOptions>();
    command->add_option("--client", options->client)->required();
    command->add_option("--session-id", options->sessionId)->required();
    command->add_flag("--json", options->json);
    context.setAction(command, [&context, options] { runTelemetry(*options, context); });
}

}  // namespace corvane::cli
