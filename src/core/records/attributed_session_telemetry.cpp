/*
 * Sums request records into the usage of one session. The record overload makes a single pass with
 * saturating sums: it counts each model, averages only the durations that decode, and tracks the
 * earliest and latest timestamps. The event overload keeps the events whose client and session ID
 * match, ignoring ASCII case, and passes their records to it. The accessors derive the token
 * total, the cache hit rate and cache availability from these sums. ClientSessionEnvironment reads
 * two environment variables into a validated attribution.
 */
#include "core/records/attributed_session_telemetry.hpp"


#include "core/format/saturating.hpp"
#include "core/format/text.hpp"
#include "core/platform/paths.hpp"
#include "core/records/request_duration.hpp"

namespace corvane {

namespace {

// Every sum in this file goes through this single helper.
std::int64_t add(std::int64_t a, std::int64_t b) { return saturatingAdd(a, b); }

}  // namespace

AttributedSessionTelemetry AttributedSessionTelemetry::aggregate(const std::vector<RequestRecord>& records) {
    // An empty list leaves averageLatencyMs unset; any other list sets it.
    if (records.empty()) return empty();
    AttributedSessionTelemetry telemetry;
    std::int64_t latencySum = 0;
    std::int64_t timedRequests = 0;
    for (const auto& record : records) {
        telemetry.promptTokens = add(telemetry.promptTokens, record.promptTokens);
        telemetry.completionTokens = add(telemetry.completionTokens, record.completionTokens);
        // Model names are map keys compared exactly, so names that differ only in case get
        // separate counts.
        ++telemetry.models[record.model];
        // A damaged duration is unknown, not zero: it stays out of the average.
        if (const auto milliseconds = durationMilliseconds(record.durationSeconds)) {
            latencySum = add(latencySum, *milliseconds);
            ++timedRequests;
        }
        // A missing cache figure adds zero to the totals.
        telemetry.promptCacheHitTokens = add(telemetry.promptCacheHitTokens, record.promptCacheHitTokens.value_or(0));
        telemetry.promptCacheMissTokens = add(telemetry.promptCacheMissTokens, record.promptCacheMissTokens.value_or(0));
        telemetry.promptCacheWriteTokens =
            add(telemetry.promptCacheWriteTokens, record.promptCacheWriteTokens.value_or(0));
        // A request counts as observed when it reports any of the three figures, even when that
        // figure is zero.
        if (record.promptCacheHitTokens || record.promptCacheMissTokens || record.promptCacheWriteTokens)
            ++telemetry.cacheObservedRequests;
        // Example: records (hit 80, miss 20) and (hit 50, no miss) give promptCacheHitTokens 130,
        // but the rate uses only 80 and 20, which gives 0.8.
        if (record.promptCacheHitTokens && record.promptCacheMissTokens) {
            telemetry.rateHitTokens = add(telemetry.rateHitTokens, *record.promptCacheHitTokens);
            telemetry.rateMissTokens = add(telemetry.rateMissTokens, *record.promptCacheMissTokens);
        }
        // Records may come in any order; the first and last times are the minimum and maximum over
        // all of them.
        if (!telemetry.firstRequestAt || record.timestamp < *telemetry.firstRequestAt)
            telemetry.firstRequestAt = record.timestamp;
        if (!telemetry.lastRequestAt || record.timestamp > *telemetry.lastRequestAt)
            telemetry.lastRequestAt = record.timestamp;
    }
    // Counts every record, whether or not its duration could be read.
    telemetry.requests = static_cast<std::int64_t>(records.size());
    // Integer division truncates, so 100 ms and 151 ms average to 125. With no timed record the
    // average is 0, not absent.
    telemetry.averageLatencyMs = timedRequests > 0 ? latencySum / timedRequests : 0;
    return telemetry;
}

AttributedSessionTelemetry AttributedSessionTelemetry::aggregate(const std::vector<SessionReportEvent>& events,
                                                                 const RequestAttribution& matching) {
    std::vector<RequestRecord> records;
    // Only the source and the session ID are compared; a matching record is copied.
    for (const auto& event : events)
        if (text::equalsIgnoringAsciiCase(event.source, matching.client) &&
            text::equalsIgnoringAsciiCase(event.sessionID, matching.sessionID))
            records.push_back(event.record);
    return aggregate(records);
}

std::int64_t AttributedSessionTelemetry::totalTokens() const { return add(promptTokens, completionTokens); }

std::optional<double> AttributedSessionTelemetry::cacheHitRate() const {
    // The values are converted before they are added, so the sum cannot overflow; with no hit and
    // no miss tokens there is no rate.
    const double total = static_cast<double>(rateHitTokens) + static_cast<double>(rateMissTokens);
    if (total <= 0) return std::nullopt;
    return static_cast<double>(rateHitTokens) / total;
}

bool AttributedSessionTelemetry::cacheAccountingAvailable() const {
    // Also true for a request that reported only zeros.
    return cacheObservedRequests > 0 || promptCacheHitTokens > 0 || promptCacheMissTokens > 0 ||
           promptCacheWriteTokens > 0;
}

namespace ClientSessionEnvironment {

std::optional<RequestAttribution> attribution(const std::map<std::string, std::string>& environment) {
    const auto session = environment.find(sessionIDVariable);
    // Without the session variable there is no attribution, whatever the client variable holds.
    if (session == environment.end()) return std::nullopt;
    const auto client = environment.find(clientVariable);
    // The result may still be absent when RequestAttribution::validated rejects the pair.
    return RequestAttribution::validated(client == environment.end() ? std::string("wayloft") : client->second,
                                         session->second, std::nullopt);
}

std::optional<RequestAttribution> attribution() {
    // Only the two variables are read, through paths::environment, so both overloads apply the
    // same rules.
    std::map<std::string, std::string> environment;
    for (const char* name : {sessionIDVariable, clientVariable})
        if (auto value = paths::environment(name)) environment[name] = *value;
    return attribution(environment);
}

}  // namespace ClientSessionEnvironment

}  // namespace corvane
