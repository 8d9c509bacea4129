#pragma once
// Recorded proxy sessions as the machine-readable outputs show them.
#include "core/format/dates.hpp"
#include "core/records/request_record.hpp"
#include "core/records/session_report_event.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct SessionSummaryPayload {
    std::string id;
    std::string source;
    std::int64_t requestCount = 0;
    std::int64_t totalPromptTokens = 0;
    std::int64_t totalCompletionTokens = 0;
    std::int64_t totalTokens = 0;
    std::optional<dates::TimePoint> startedAt;
    std::optional<dates::TimePoint> endedAt;

    bool operator==(const SessionSummaryPayload&) const = default;

    // snake_case keys; absent dates leave no key.
    boost::json::object toJson() const;

    // One summary per session id (exact text), most recently ended first.
    static std::vector<SessionSummaryPayload> build(const std::vector<SessionReportEvent>& events);
};

struct SessionsListPayload {
    std::vector<SessionSummaryPayload> sessions;

    bool operator==(const SessionsListPayload&) const = default;
    boost::json::object toJson() const;
};

struct SessionDetailPayload {
    SessionSummaryPayload summary;
    std::vector<RequestRecord> requests;
    // The input/output log records, already in their own JSON form; absent unless asked for.
    std::optional<boost::json::array> logs;

    bool operator==(const SessionDetailPayload&) const = default;
    boost::json::object toJson() const;
};

}  // namespace corvane
