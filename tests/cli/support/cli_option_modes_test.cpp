/*
 * Tests the CLI option-mode helpers. Words from the command line are parsed loosely, while stored
 * raw values must match their canonical spelling exactly. A prompt-caching mode maps to a
 * PromptCachingConfiguration. Context compaction is resolved from a gate, the chosen mode and a
 * launch setting, and the tests also check when that launch setting is read.
 */
#include "cli/support/cli_option_modes.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(CLIOptionModesTest, PromptCachingSpellings) {
    // A case pairs an argument with its expected mode. nullopt means the word is refused.
    struct Case {
        const char* argument;
        std::optional<CLIPromptCachingMode> mode;
    };
    // Arguments are trimmed and compared without regard to case. "  Observe_Only \n" shows that an
    // underscore is accepted where a hyphen is, and "observe" and "disabled" are accepted aliases.
    // "false" and "on" are refused for caching.
    for (const auto& c : std::vector<Case>{{"auto", CLIPromptCachingMode::automatic},
                                           {"  Observe_Only \n", CLIPromptCachingMode::observeOnly},
                                           {"observe", CLIPromptCachingMode::observeOnly},
                                           {"OBSERVE-ONLY", CLIPromptCachingMode::observeOnly},
                                           {"disabled", CLIPromptCachingMode::off},
                                           {"off", CLIPromptCachingMode::off},
                                           {"false", std::nullopt},
                                           {"on", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(promptCachingModeFromArgument(c.argument), c.mode) << c.argument;
    }
    // The raw value is the canonical spelling, and it round-trips through
    // promptCachingModeFromRawValue.
    EXPECT_EQ(rawValue(CLIPromptCachingMode::observeOnly), "observe-only");
    EXPECT_EQ(promptCachingModeFromRawValue("observe-only"), CLIPromptCachingMode::observeOnly);
    // Raw values allow no case change and no alias, so "Auto" and "observe" are refused there,
    // although "Auto" is accepted as an argument.
    EXPECT_EQ(promptCachingModeFromRawValue("Auto"), std::nullopt);
    EXPECT_EQ(promptCachingModeFromArgument("Auto"), CLIPromptCachingMode::automatic);
    EXPECT_EQ(promptCachingModeFromRawValue("observe"), std::nullopt);
}

TEST(CLIOptionModesTest, ContextCompactionSpellings) {
    struct Case {
        const char* argument;
        std::optional<CLIContextCompactionMode> mode;
    };
    // For compaction, "true" and "enabled" mean on, and "false" and "disabled" mean off.
    // Surrounding spaces and case do not matter.
    for (const auto& c : std::vector<Case>{{"auto", CLIContextCompactionMode::automatic},
                                           {" TRUE ", CLIContextCompactionMode::on},
                                           {"enabled", CLIContextCompactionMode::on},
                                           {"false", CLIContextCompactionMode::off},
                                           {"Disabled", CLIContextCompactionMode::off},
                                           {"observe", std::nullopt},
                                           {"yes", std::nullopt}}) {
        EXPECT_EQ(contextCompactionModeFromArgument(c.argument), c.mode) << c.argument;
    }
    // Raw compaction values are exact: "on" is accepted, while its argument alias "true" is not.
    EXPECT_EQ(contextCompactionModeFromRawValue("on"), CLIContextCompactionMode::on);
    EXPECT_EQ(contextCompactionModeFromRawValue("true"), std::nullopt);
}

TEST(CLIOptionModesTest, PromptCachingConfigurations) {
    // The automatic mode yields exactly the default configuration.
    EXPECT_EQ(configuration(CLIPromptCachingMode::automatic), PromptCachingConfiguration::defaults());
    auto observe = configuration(CLIPromptCachingMode::observeOnly);
    EXPECT_TRUE(observe.isEnabled);
    EXPECT_EQ(observe.mode, PromptCachingMode::observeOnly);
    EXPECT_EQ(observe.retention, PromptCacheRetention::providerDefault);
    EXPECT_FALSE(observe.canonicalizeJSONForCache);
    // Off disables caching and JSON canonicalisation together.
    auto off = configuration(CLIPromptCachingMode::off);
    EXPECT_FALSE(off.isEnabled);
    EXPECT_EQ(off.mode, PromptCachingMode::off);
    EXPECT_FALSE(off.canonicalizeJSONForCache);
}

TEST(CLIOptionModesTest, CompactionFollowsGateThenOptionThenLaunchSetting) {
    // Counts calls of the launch-setting reader, to show when resolution actually consults it.
    int launchReads = 0;
    // Builds the inputs from a fixed gate value, and a launch-setting reader that counts each
    // call.
    auto inputs = [&](bool gate, bool setting) {
        return ContextCompactionInputs{[gate] { return gate; }, [&launchReads, setting] {
                                           ++launchReads;
                                           return setting;
                                       }};
    };
    // A closed gate disables compaction whatever mode or setting is given, and the launch setting
    // is never read.
    EXPECT_FALSE(resolveContextCompaction(CLIContextCompactionMode::on, inputs(false, true)).isEnabled);
    EXPECT_FALSE(resolveContextCompaction(CLIContextCompactionMode::automatic, inputs(false, true)).isEnabled);
    EXPECT_EQ(launchReads, 0);
    // An explicit on or off decides by itself, even against the setting, still without reading it.
    EXPECT_TRUE(resolveContextCompaction(CLIContextCompactionMode::on, inputs(true, false)).isEnabled);
    EXPECT_FALSE(resolveContextCompaction(CLIContextCompactionMode::off, inputs(true, true)).isEnabled);
    EXPECT_EQ(launchReads, 0);
    // Only automatic with an open gate reads the launch setting, once per call: the two calls here
    // bring the count to 2.
    EXPECT_TRUE(resolveContextCompaction(CLIContextCompactionMode::automatic, inputs(true, true)).isEnabled);
    EXPECT_FALSE(resolveContextCompaction(CLIContextCompactionMode::automatic, inputs(true, false)).isEnabled);
    EXPECT_EQ(launchReads, 2);
}

}  // namespace
}  // namespace corvane::cli
