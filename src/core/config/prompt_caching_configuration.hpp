#pragma once
// The prompt-caching settings every proxy instance carries.
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace corvane {

enum class PromptCachingMode { off, observeOnly, computeCacheHints, explicitReferenceCache };
enum class PromptCacheRetention { providerDefault, short_, oneHour, twentyFourHours };

inline constexpr std::array<PromptCachingMode, 4> allPromptCachingModes{
    PromptCachingMode::off, PromptCachingMode::observeOnly, PromptCachingMode::computeCacheHints,
    PromptCachingMode::explicitReferenceCache};
inline constexpr std::array<PromptCacheRetention, 4> allPromptCacheRetentions{
    PromptCacheRetention::providerDefault, PromptCacheRetention::short_, PromptCacheRetention::oneHour,
    PromptCacheRetention::twentyFourHours};

std::string_view rawValue(PromptCachingMode mode);
std::string_view rawValue(PromptCacheRetention retention);
// Exact, case-sensitive raw values only.
std::optional<PromptCachingMode> parsePromptCachingMode(std::string_view text);
std::optional<PromptCacheRetention> parsePromptCacheRetention(std::string_view text);

struct PromptCachingConfiguration {
    bool isEnabled = true;
    PromptCachingMode mode = PromptCachingMode::computeCacheHints;
    // Carried and stored; no request rewrite reads it yet.
    PromptCacheRetention retention = PromptCacheRetention::providerDefault;
    // Allows the JSON canonicalisation rewrite.
    bool canonicalizeJSONForCache = true;

    // Enabled, computeCacheHints, providerDefault, canonicalisation allowed.
    static PromptCachingConfiguration defaults() { return {}; }

    bool recordsProviderCacheTelemetry() const { return isEnabled && mode != PromptCachingMode::off; }

    // {"isEnabled", "mode", "retention", "canonicalizeJSONForCache"} in that order.
    boost::json::value toJSON() const;
    // All four keys with the right types and known raw values, else nothing.
    static std::optional<PromptCachingConfiguration> fromJSON(const boost::json::value& value);

    bool operator==(const PromptCachingConfiguration&) const = default;
};

}  // namespace corvane
