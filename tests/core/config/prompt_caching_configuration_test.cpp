/*
 * Tests for the prompt-caching settings: defaults, when provider cache telemetry is recorded, the
 * four-key JSON form, and the exact raw strings of each mode and retention, in enum order.
 */
#include "core/config/prompt_caching_configuration.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"

namespace corvane {
namespace {

TEST(PromptCachingConfigurationTest, DefaultsAndTelemetry) {
    const auto defaults = PromptCachingConfiguration::defaults();
    // The defaults are: enabled, cache hints computed, the provider's own retention, and JSON
    // canonicalised for the cache.
    EXPECT_EQ(defaults, (PromptCachingConfiguration{true, PromptCachingMode::computeCacheHints,
                                                    PromptCacheRetention::providerDefault, true}));
    EXPECT_TRUE(defaults.recordsProviderCacheTelemetry());
    // Telemetry needs the setting enabled and a mode other than off. Observe-only mode still
    // records it.
    EXPECT_FALSE((PromptCachingConfiguration{true, PromptCachingMode::off}).recordsProviderCacheTelemetry());
    EXPECT_FALSE((PromptCachingConfiguration{false, PromptCachingMode::computeCacheHints}).recordsProviderCacheTelemetry());
    EXPECT_TRUE((PromptCachingConfiguration{true, PromptCachingMode::observeOnly}).recordsProviderCacheTelemetry());
}

TEST(PromptCachingConfigurationTest, SerialisedForm) {
    const PromptCachingConfiguration configuration{true, PromptCachingMode::observeOnly, PromptCacheRetention::oneHour,
                                                   false};
    // `toJSON` writes the keys in this fixed order, which the exact string comparison depends on.
    EXPECT_EQ(json::write(configuration.toJSON()),
              R"({"isEnabled":true,"mode":"observeOnly","retention":"oneHour","canonicalizeJSONForCache":false})");
    EXPECT_EQ(PromptCachingConfiguration::fromJSON(configuration.toJSON()), configuration);
    // Key order does not matter when reading. The raw value "short" maps to `short_`, whose name
    // avoids the C++ keyword.
    EXPECT_EQ(PromptCachingConfiguration::fromJSON(json::parse(
                  R"({"retention":"short","canonicalizeJSONForCache":true,"mode":"off","isEnabled":false})")),
              (PromptCachingConfiguration{false, PromptCachingMode::off, PromptCacheRetention::short_, true}));

    // Each of these fails: a misspelled mode, a missing retention, a string in place of a boolean,
    // a wrongly cased retention, and a root that is not an object. This shows that all four keys
    // are required and matched exactly.
    for (const char* bad :
         {R"({"isEnabled":true,"mode":"observe-only","retention":"oneHour","canonicalizeJSONForCache":false})",
          R"({"isEnabled":true,"mode":"observeOnly","canonicalizeJSONForCache":false})",
          R"({"isEnabled":"true","mode":"observeOnly","retention":"oneHour","canonicalizeJSONForCache":false})",
          R"({"isEnabled":true,"mode":"observeOnly","retention":"OneHour","canonicalizeJSONForCache":false})",
          R"([true])"}) {
        EXPECT_FALSE(PromptCachingConfiguration::fromJSON(json::parse(bad))) << bad;
    }
}

TEST(PromptCachingConfigurationTest, RawValuesInOrder) {
    std::vector<std::string> modes;
    for (auto mode : allPromptCachingModes) modes.emplace_back(rawValue(mode));
    // The raw values follow declaration order and are case-sensitive, which is why "Off" fails to
    // parse below.
    EXPECT_EQ(modes, (std::vector<std::string>{"off", "observeOnly", "computeCacheHints", "explicitReferenceCache"}));
    std::vector<std::string> retentions;
    for (auto retention : allPromptCacheRetentions) retentions.emplace_back(rawValue(retention));
    EXPECT_EQ(retentions, (std::vector<std::string>{"providerDefault", "short", "oneHour", "twentyFourHours"}));
    EXPECT_FALSE(parsePromptCachingMode("Off"));
    EXPECT_EQ(parsePromptCacheRetention("twentyFourHours"), PromptCacheRetention::twentyFourHours);
}

}  // namespace
}  // namespace corvane
