/*
 * Tests how ProxyConfiguration fills in its options and what it derives from them. A missing base
 * URL takes the provider's default, and each construction gets a new upper-case UUID session ID.
 * Most tests build configurations from designated-initializer options and check the derived
 * queries against tables of cases: effective timeout, locality, wait policy, authentication and
 * Anthropic passthrough. The last test shows that the logger provider function is called again on
 * every request and is shared by copies.
 */
#include "core/config/proxy_configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format/uuid.hpp"

namespace corvane {
namespace {

// Fixes host and port so each case varies only provider, base URL and timeout; the defaulted
// arguments stay nullopt, which is what lets the provider's default base URL be filled in.
ProxyConfiguration make(UpstreamProvider provider, std::optional<std::string> baseURL = std::nullopt,
                        std::optional<double> timeout = std::nullopt) {
    return ProxyConfiguration({.host = "127.0.0.1",
                               .port = 4000,
                               .upstreamProvider = provider,
                               .upstreamAPIBaseURL = std::move(baseURL),
                               .upstreamRequestTimeout = timeout});
}

TEST(ProxyConfigurationTest, MissingBaseURLTakesTheProvidersDefaultAndSessionIsAFreshUUID) {
    const auto first = make(UpstreamProvider::groq);
    const auto second = make(UpstreamProvider::groq);
    EXPECT_EQ(first.upstreamAPIBaseURL, UpstreamProvider(UpstreamProvider::groq).defaultAPIBaseURL());
    // The session ID must parse as a UUID, and the next check compares it with the parsed value's
    // upper() form, so lower-case or non-canonical text fails.
    ASSERT_TRUE(Uuid::parse(first.sessionID));
    EXPECT_EQ(first.sessionID, Uuid::parse(first.sessionID)->upper());
    // Two configurations built one after the other get different IDs, so the ID is generated at
    // each construction.
    EXPECT_NE(first.sessionID, second.sessionID);
    // An explicit base URL is kept exactly as given, with no normalization.
    EXPECT_EQ(make(UpstreamProvider::groq, "https://example.test/v1").upstreamAPIBaseURL, "https://example.test/v1");
}

TEST(ProxyConfigurationTest, EffectiveTimeoutAndWaitPolicy) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        UpstreamProvider provider;
        std::optional<std::string> baseURL;
        std::optional<double> timeout;
        double expected;
        bool local;
    };
    // Timeouts of zero, negative, infinite or NaN fall back to the default, 30 for a cloud
    // upstream and 1800 for a local one; only a finite positive value such as 5.0 is used as is.
    // Loopback literal hosts count as local, but a host that only begins with "localhost",
    // unparsable text, and a host:port with no scheme do not.
    const std::vector<Case> cases{
        {UpstreamProvider::openAI, std::nullopt, std::nullopt, 30, false},
        {UpstreamProvider::ollama, std::nullopt, std::nullopt, 1800, true},
        {UpstreamProvider::openAI, std::nullopt, 0.0, 30, false},
        {UpstreamProvider::openAI, std::nullopt, -5.0, 30, false},
        {UpstreamProvider::openAI, std::nullopt, infinity, 30, false},
        {UpstreamProvider::openAI, std::nullopt, nan, 30, false},
        {UpstreamProvider::lmStudio, std::nullopt, 0.0, 1800, true},
        {UpstreamProvider::lmStudio, std::nullopt, nan, 1800, true},
        {UpstreamProvider::lmStudio, std::nullopt, 5.0, 5, true},
        {UpstreamProvider::openAI, std::nullopt, 5.0, 5, false},
        // A cloud provider pointed at this machine counts as local.
        {UpstreamProvider::openRouter, "http://127.0.0.1:9/any/path", std::nullopt, 1800, true},
        {UpstreamProvider::openRouter, "http://[::1]/v1", std::nullopt, 1800, true},
        {UpstreamProvider::openRouter, "http://localhost.example.com/v1", std::nullopt, 30, false},
        {UpstreamProvider::openRouter, "not a url", std::nullopt, 30, false},
        {UpstreamProvider::openRouter, "127.0.0.1:8000/v1", std::nullopt, 30, false},
    };
    for (const Case& test : cases) {
        const auto configuration = make(test.provider, test.baseURL, test.timeout);
        // The trace names the provider and the resolved base URL so a failing row can be
        // identified.
        SCOPED_TRACE(std::string(test.provider.rawValue()) + " " + configuration.upstreamAPIBaseURL);
        EXPECT_EQ(configuration.effectiveUpstreamRequestTimeout(), test.expected);
        EXPECT_EQ(configuration.isLocalUpstream(), test.local);
        // The wait policy follows locality alone: local() or coreCloud(), and appCloud() is never
        // chosen by a configuration here.
        EXPECT_EQ(configuration.waitPolicy(), test.local ? UpstreamWaitPolicy::local() : UpstreamWaitPolicy::coreCloud());
        // The static check must agree with isLocalUpstream() given the resolved URL, so locality
        // depends only on provider and URL.
        EXPECT_EQ(UpstreamWaitPolicy::isLocal(test.provider, configuration.upstreamAPIBaseURL), test.local);
    }
}

TEST(ProxyConfigurationTest, WaitPolicyValues) {
    // Equality compares both members: local is 1800 with no second value, appCloud is 120 with
    // none, and coreCloud is 30 with 300.0.
    EXPECT_EQ(UpstreamWaitPolicy::local(), (UpstreamWaitPolicy{1800, std::nullopt}));
    EXPECT_EQ(UpstreamWaitPolicy::appCloud(), (UpstreamWaitPolicy{120, std::nullopt}));
    EXPECT_EQ(UpstreamWaitPolicy::coreCloud(), (UpstreamWaitPolicy{30, 300.0}));
    // The optional second member takes part in equality, so coreCloud differs from the same first
    // value with nullopt.
    EXPECT_NE(UpstreamWaitPolicy::coreCloud(), (UpstreamWaitPolicy{30, std::nullopt}));
}

TEST(ProxyConfigurationTest, TimeoutCopyLeavesTheOriginalAlone) {
    const auto original = make(UpstreamProvider::openAI, std::nullopt, 12.0);
    // withUpstreamRequestTimeout returns a new configuration: the copy reports 90, the original
    // keeps 12, and the session ID carries over unchanged.
    const auto copy = original.withUpstreamRequestTimeout(90.0);
    EXPECT_EQ(copy.effectiveUpstreamRequestTimeout(), 90);
    EXPECT_EQ(original.effectiveUpstreamRequestTimeout(), 12);
    EXPECT_EQ(copy.sessionID, original.sessionID);
    // Passing nullopt clears the override, so the openAI default of 30 comes back.
    EXPECT_EQ(original.withUpstreamRequestTimeout(std::nullopt).effectiveUpstreamRequestTimeout(), 30);
}

TEST(ProxyConfigurationTest, AuthenticationRule) {
    struct Case {
        UpstreamProvider provider;
        bool requiresAuth;
        std::optional<std::string> masterKey;
        bool expected;
    };
    // Auth is required when requiresAuth is set, or when the master key holds a non-whitespace
    // character. Whitespace-only keys, including tab, newline and U+3000, count as no key. With
    // requiresAuth true, even a missing or empty key gives true, and openAI and ollama rows behave
    // the same.
    const std::vector<Case> cases{
        {UpstreamProvider::openAI, false, std::nullopt, false},
        {UpstreamProvider::openAI, false, "   ", false},
        {UpstreamProvider::openAI, false, " \n\t\u3000", false},
        {UpstreamProvider::openAI, false, "abc", true},
        {UpstreamProvider::openAI, true, std::nullopt, true},
        {UpstreamProvider::ollama, false, std::nullopt, false},
        {UpstreamProvider::ollama, false, "   ", false},
        {UpstreamProvider::ollama, false, "key", true},
        {UpstreamProvider::ollama, true, "", true},
    };
    for (const Case& test : cases) {
        // Port is left at its member default; only provider, key and flag matter to this rule.
        auto configuration = ProxyConfiguration({.host = "127.0.0.1",
                                                 .upstreamProvider = test.provider,
                                                 .masterKey = test.masterKey,
                                                 .requiresAuth = test.requiresAuth});
        EXPECT_EQ(configuration.requiresAuthForProtectedRoutes(), test.expected)
            << test.provider.rawValue() << " requiresAuth=" << test.requiresAuth << " key="
            << test.masterKey.value_or("<none>");
    }
}

TEST(ProxyConfigurationTest, AnthropicPassthroughFollowsProviderModelAndMiniMaxMode) {
    struct Case {
        UpstreamProvider provider;
        std::string model;
        MiniMaxRoutingMode mode;
        bool expected;
    };
    // deepSeek passes through for any model, moonshot only for "kimi-k3", and the MiniMax
    // providers only in anthropicPassthrough mode; openAI never does, even in that mode.
    const std::vector<Case> cases{
        {UpstreamProvider::deepSeek, "deepseek-chat", MiniMaxRoutingMode::standard, true},
        {UpstreamProvider::moonshot, "kimi-k3", MiniMaxRoutingMode::standard, true},
        {UpstreamProvider::moonshot, "kimi-k2", MiniMaxRoutingMode::standard, false},
        {UpstreamProvider::miniMax, "MiniMax-M2", MiniMaxRoutingMode::standard, false},
        {UpstreamProvider::miniMaxCN, "MiniMax-M2", MiniMaxRoutingMode::anthropicPassthrough, true},
        {UpstreamProvider::openAI, "gpt-5", MiniMaxRoutingMode::anthropicPassthrough, false},
    };
    for (const Case& test : cases) {
        auto configuration = ProxyConfiguration({.host = "127.0.0.1",
                                                 .upstreamProvider = test.provider,
                                                 .miniMaxRoutingMode = test.mode,
                                                 .preferredAnthropicUpstreamModel = test.model});
        EXPECT_EQ(configuration.isAnthropicPassthroughActive(), test.expected)
            << test.provider.rawValue() << " " << test.model;
    }
}

TEST(ProxyConfigurationTest, RawValuesAreExact) {
    // Parsing is exact and case-sensitive: a capitalized first letter or a trailing space gives
    // nullopt, and rawValue returns the same spelling that parses.
    EXPECT_EQ(parseMiniMaxRoutingMode("anthropicPassthrough"), MiniMaxRoutingMode::anthropicPassthrough);
    EXPECT_EQ(parseMiniMaxRoutingMode("standard"), MiniMaxRoutingMode::standard);
    EXPECT_FALSE(parseMiniMaxRoutingMode("Standard"));
    EXPECT_FALSE(parseMiniMaxRoutingMode("AnthropicPassthrough"));
    EXPECT_EQ(parseAnthropicTranslatorMode("legacyFallback"), AnthropicTranslatorMode::legacyFallback);
    EXPECT_FALSE(parseAnthropicTranslatorMode("hardened "));
    EXPECT_EQ(rawValue(AnthropicTranslatorMode::hardened), "hardened");
    EXPECT_EQ(rawValue(MiniMaxRoutingMode::anthropicPassthrough), "anthropicPassthrough");
}

TEST(ProxyConfigurationTest, DefaultAgentModels) {
    // openAI has no default agent model, so the optional is empty rather than an empty string.
    EXPECT_FALSE(UpstreamProvider(UpstreamProvider::openAI).defaultAgentModel());
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::miniMaxCN).defaultAgentModel(), "MiniMax-M2.7");
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::zAI).defaultAgentModel(), "glm-4.7");
}

TEST(ProxyConfigurationTest, LoggerProviderIsAskedAnewAndAbsentWithoutOne) {
    // With no logger provider set, inputOutputLogger() returns null, and
    // loggerProviderReturning(nullptr) yields an empty, falsy function.
    EXPECT_EQ(make(UpstreamProvider::openAI).inputOutputLogger(), nullptr);
    EXPECT_FALSE(ProxyConfiguration::loggerProviderReturning(nullptr));

    int calls = 0;
    // The lambda counts its calls through a captured reference and returns a null recorder each
    // time.
    auto configuration = ProxyConfiguration({.host = "127.0.0.1",
                                             .upstreamProvider = UpstreamProvider::openAI,
                                             .inputOutputLoggerProvider = [&calls] {
                                                 ++calls;
                                                 return std::shared_ptr<InputOutputLoggingRecorder>();
                                             }});
    // The copy shares the same provider function, and inputOutputLogger() calls it each time
    // without caching, so the original and the copy together make two calls.
    const auto copy = configuration;
    EXPECT_EQ(configuration.inputOutputLogger(), nullptr);
    EXPECT_EQ(copy.inputOutputLogger(), nullptr);
    EXPECT_EQ(calls, 2) << "every copy reaches the same provider function, once per request";
}

}  // namespace
}  // namespace corvane
