#pragma once
// How long an upstream may stay silent (idle) and, optionally, how long it may take in total.
#include <optional>
#include <string_view>

#include "core/config/upstream_provider.hpp"

namespace corvane {

struct UpstreamWaitPolicy {
    double idle = 0;
    std::optional<double> total;

    bool operator==(const UpstreamWaitPolicy&) const = default;

    static UpstreamWaitPolicy local() { return {1800, std::nullopt}; }
    static UpstreamWaitPolicy appCloud() { return {120, std::nullopt}; }
    static UpstreamWaitPolicy coreCloud() { return {30, 300}; }

    // A local provider, or a base URL whose host is a loopback spelling.
    static bool isLocal(UpstreamProvider provider, std::string_view baseURL);
};

}  // namespace corvane
