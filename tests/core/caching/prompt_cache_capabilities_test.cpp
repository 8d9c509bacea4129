/*
 * Checks that promptCacheCapabilities gives each UpstreamProvider the expected caching flags. It
 * also checks that PromptCacheUsage derives a hit rate and a cached total from its token counts,
 * and that PromptCachingConfiguration reports telemetry recording from its switch and mode. Each
 * test builds its own values, so the tests need no shared state and can run in any order.
 */
#include "core/caching/prompt_cache_capabilities.hpp"
#include "core/config/prompt_caching_configuration.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

class PromptCacheCapabilitiesTest : public ::testing::Test {
    // Built before and destroyed after each test, so every test runs inside its own TempHome.
    testing::TempHome home_;
};

TEST_F(PromptCacheCapabilitiesTest, OnlyGoogleCarriesAReasonNotToRewrite) {
    // Looping over allCases means any provider added later is also checked to carry no mutation
    // reason unless it is Google.
    for (auto provider : UpstreamProvider::allCases()) {
        const auto capabilities = promptCacheCapabilities(provider);
        if (provider == UpstreamProvider::google) {
            ASSERT_TRUE(capabilities.unsafeForMutationReason);
            EXPECT_EQ(*capabilities.unsafeForMutationReason,
                      "Google direct already has thought_signature state; explicit cache objects require a "
                      "separate adapter.");
            EXPECT_TRUE(capabilities.supportsExplicitCacheObjects);
        } else {
            // Streaming rawValue into the assertion names the provider that failed.
            EXPECT_FALSE(capabilities.unsafeForMutationReason) << provider.rawValue();
        }
    }
}

TEST_F(PromptCacheCapabilitiesTest, ProvidersWithoutAnyMechanismHaveNone) {
    // Each id is dereferenced without a check, so fromRawValue must accept all eight of them.
    for (auto id : {"chutes", "groq", "cerebras", "meta", "qwen", "9router", "ollama", "lmstudio"}) {
        EXPECT_EQ(promptCacheCapabilities(*UpstreamProvider::fromRawValue(id)), PromptCacheCapabilities::none()) << id;
    }
}

TEST_F(PromptCacheCapabilitiesTest, KeyAndMarkerSupportFollowTheTable) {
    std::vector<std::string> cacheKey, cacheControl;
    for (auto provider : UpstreamProvider::allCases()) {
        const auto capabilities = promptCacheCapabilities(provider);
        if (capabilities.supportsPromptCacheKey) cacheKey.emplace_back(provider.rawValue());
        if (capabilities.supportsAnthropicCacheControl) cacheControl.emplace_back(provider.rawValue());
    }
    // The expected vectors follow allCases order, so this also pins the relative order of those
    // providers.
    EXPECT_EQ(cacheKey, (std::vector<std::string>{"openai", "xai", "mistral"}));
    EXPECT_EQ(cacheControl, (std::vector<std::string>{"openrouter", "minimax", "minimax-cn"}));
    const auto zai = promptCacheCapabilities(UpstreamProvider::zAI);
    EXPECT_TRUE(zai.supportsAutomaticProviderCaching);
    EXPECT_TRUE(zai.supportsProviderCacheTelemetry);
    EXPECT_FALSE(promptCacheCapabilities(UpstreamProvider::google).supportsProviderCacheTelemetry);
}

TEST_F(PromptCacheCapabilitiesTest, UsageHitRate) {
    // Zero in the first two counts yields no rate whatever the third holds; for the next value
    // 0.75 is 3 / (3 + 1).
    EXPECT_FALSE((PromptCacheUsage{0, 0, 5}.hitRate()));
    PromptCacheUsage usage{3, 1, 0};
    ASSERT_TRUE(usage.hitRate());
    EXPECT_DOUBLE_EQ(*usage.hitRate(), 0.75);
    EXPECT_EQ(usage.totalCachedTokens(), 3);
    // Both counts at INT64_MAX would overflow an int64 sum, so the expected 0.5 needs the ratio to
    // be computed without that overflow.
    PromptCacheUsage huge{INT64_MAX, INT64_MAX, 0};
    ASSERT_TRUE(huge.hitRate());
    EXPECT_DOUBLE_EQ(*huge.hitRate(), 0.5);
}

TEST_F(PromptCacheCapabilitiesTest, TelemetryFollowsSwitchAndMode) {
    // The last flag is false in observe and it still records, so here telemetry follows only the
    // enabled switch and a mode other than off.
    PromptCachingConfiguration offEnabled{true, PromptCachingMode::off, PromptCacheRetention::providerDefault, true};
    PromptCachingConfiguration disabled{false, PromptCachingMode::computeCacheHints,
                                        PromptCacheRetention::providerDefault, true};
    PromptCachingConfiguration observe{true, PromptCachingMode::observeOnly, PromptCacheRetention::providerDefault,
                                       false};
    EXPECT_FALSE(offEnabled.recordsProviderCacheTelemetry());
    EXPECT_FALSE(disabled.recordsProviderCacheTelemetry());
    EXPECT_TRUE(observe.recordsProviderCacheTelemetry());
}

}  // namespace
}  // namespace corvane
