#pragma once
// The usage of one attributed client session, aggregated from journal records, and the
// attribution a process inherits from a harness session's environment.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/format/dates.hpp"
#include "core/records/request_attribution.hpp"
#include "core/records/request_record.hpp"
#include "core/records/session_report_event.hpp"

namespace corvane {

struct AttributedSessionTelemetry {
    std::int64_t requests = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::map<std::string, std::int64_t> models;
    std::optional<std::int64_t> averageLatencyMs;
    std::int64_t promptCacheHitTokens = 0;
    std::int64_t promptCacheMissTokens = 0;
    std::int64_t promptCacheWriteTokens = 0;
    std::optional<dates::TimePoint> firstRequestAt;
    std::optional<dates::TimePoint> lastRequestAt;
    std::int64_t cacheObservedRequests = 0;
    // Hit and miss tokens of the records that report both: the basis of cacheHitRate.
    std::int64_t rateHitTokens = 0;
    std::int64_t rateMissTokens = 0;

    bool operator==(const AttributedSessionTelemetry&) const = default;

    static AttributedSessionTelemetry empty() { return {}; }
    static AttributedSessionTelemetry aggregate(const std::vector<RequestRecord>& records);
    // The events of that client and session (letter case ignored; the role plays no part).
    static AttributedSessionTelemetry aggregate(const std::vector<SessionReportEvent>& events,
                                                const RequestAttribution& matching);

    std::int64_t totalTokens() const;
    std::optional<double> cacheHitRate() const;
    bool cacheAccountingAvailable() const;
};

namespace ClientSessionEnvironment {
inline constexpr const char* sessionIDVariable = "WLFT_SESSION_ID";
inline constexpr const char* clientVariable = "OPENCODE_CLIENT";
// Absent without WLFT_SESSION_ID or when the pair does not validate; the client defaults to "wayloft".
std::optional<RequestAttribution> attribution(const std::map<std::string, std::string>& environment);
std::optional<RequestAttribution> attribution();
}  // namespace ClientSessionEnvironment

}  // namespace corvane
