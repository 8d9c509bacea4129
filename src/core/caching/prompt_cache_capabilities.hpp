#pragma once
// What each provider offers for reusing prompt caches, and a small value for cache token counts.
#include "core/config/upstream_provider.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct PromptCacheCapabilities {
    bool supportsAutomaticProviderCaching = false;
    bool supportsPromptCacheKey = false;
    bool supportsAnthropicCacheControl = false;
    bool supportsExplicitCacheObjects = false;
    bool supportsProviderCacheTelemetry = false;
    // When present, requests for this provider must not be rewritten.
    std::optional<std::string> unsafeForMutationReason;

    static PromptCacheCapabilities none() { return {}; }

    bool operator==(const PromptCacheCapabilities&) const = default;
};

// The fixed capability table, by provider.
PromptCacheCapabilities promptCacheCapabilities(UpstreamProvider provider);

struct PromptCacheUsage {
    std::int64_t cacheHitTokens = 0;
    std::int64_t cacheMissTokens = 0;
    std::int64_t cacheWriteTokens = 0;

    std::int64_t totalCachedTokens() const { return cacheHitTokens; }
    // Hits over hits plus misses; none when nothing was counted.
    std::optional<double> hitRate() const;

    bool operator==(const PromptCacheUsage&) const = default;
};

}  // namespace corvane
