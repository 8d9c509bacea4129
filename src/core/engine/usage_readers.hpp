#pragma once
// The token usage and provider cost of a buffered upstream answer, for its record.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

struct UsageTokens {
    std::int64_t prompt = 0;
    std::int64_t completion = 0;
    std::optional<std::int64_t> promptCacheHit;
    std::optional<std::int64_t> promptCacheMiss;
    std::optional<std::int64_t> promptCacheWrite;
    std::optional<double> providerCost;
};

std::optional<UsageTokens> usageTokens(const boost::json::object& answer);

}  // namespace corvane
