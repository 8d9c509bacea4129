#pragma once
// Everything kept about one proxied request. Its JSON form is a stored format:
// journals written by earlier runs and by other programs must keep decoding.
#include "core/format/dates.hpp"
#include "core/records/tutor_server_tool_receipt.hpp"
#include "core/upstream/upstream_failure.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct RequestRecord {
    dates::TimePoint timestamp{};
    std::string model;
    std::optional<std::string> requestedModel;
    std::optional<double> providerReportedCostUSD;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::optional<std::int64_t> promptCacheHitTokens;
    std::optional<std::int64_t> promptCacheMissTokens;
    std::optional<std::int64_t> promptCacheWriteTokens;
    double durationSeconds = 0;
    std::string path;
    bool wasStreaming = false;
    std::optional<std::string> providerIdentifier;
    std::optional<std::string> promptCachingMode;
    std::optional<bool> contextCompactionEnabled;
    std::optional<std::string> translationMode;
    std::optional<std::string> promptCacheStrategy;
    std::optional<bool> promptCacheApplied;
    std::optional<std::vector<TutorServerToolReceipt>> serverToolCalls;
    std::optional<std::string> streamOutcome;
    std::optional<UpstreamFailure> upstreamFailure;

    // Field by field; a NaN is never equal, not even to itself.
    bool operator==(const RequestRecord&) const = default;

    // Required members always, optional members only when present; timestamp as
    // ISO 8601 UTC with whole seconds. Keys in declaration order.
    boost::json::object toJson() const;
    // Throws json::DecodeError when a required member is missing or any member has the wrong type.
    static RequestRecord fromJson(const boost::json::object& object);
};

}  // namespace corvane
