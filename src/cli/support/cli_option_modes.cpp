/*
 * Turns the words of the prompt-caching and context-compaction options into mode enums, and those
 * into configurations. rawValue and the FromRawValue functions round-trip one canonical spelling
 * per mode, exactly and case-sensitively. The FromArgument functions accept looser, trimmed,
 * lower-cased synonyms. configuration starts from the prompt-caching defaults.
 * resolveContextCompaction asks the feature gate before the launch setting.
 */
#include "cli/support/cli_option_modes.hpp"

#include <string>

#include "core/agent_runtime/agent_launch_settings.hpp"
#include "core/compaction/context_compaction_rules.hpp"
#include "core/format/text.hpp"

namespace corvane::cli {
namespace {

std::string normalizedArgument(std::string_view text) { return text::lowercasedAscii(text::trimmed(text)); }

}  // namespace

std::string_view rawValue(CLIPromptCachingMode mode) {
    switch (mode) {
        case CLIPromptCachingMode::automatic: return "auto";
        case CLIPromptCachingMode::observeOnly: return "observe-only";
        case CLIPromptCachingMode::off: return "off";
    }
    // Reached only for a value outside the enum's listed members.
    return "auto";
}

std::string_view rawValue(CLIContextCompactionMode mode) {
    switch (mode) {
        case CLIContextCompactionMode::automatic: return "auto";
        case CLIContextCompactionMode::on: return "on";
        case CLIContextCompactionMode::off: return "off";
    }
    return "auto";
}

std::optional<CLIPromptCachingMode> promptCachingModeFromRawValue(std::string_view text) {
    // Looping over rawValue keeps this the exact inverse of it. "Auto" fails here but is accepted
    // by promptCachingModeFromArgument.
    for (auto mode : {CLIPromptCachingMode::automatic, CLIPromptCachingMode::observeOnly, CLIPromptCachingMode::off}) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<CLIContextCompactionMode> contextCompactionModeFromRawValue(std::string_view text) {
    for (auto mode : {CLIContextCompactionMode::automatic, CLIContextCompactionMode::on, CLIContextCompactionMode::off}) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<CLIPromptCachingMode> promptCachingModeFromArgument(std::string_view text) {
    // " Observe_Only " trims and lower-cases to "observe_only", which maps to observeOnly.
    const auto word = normalizedArgument(text);
    if (word == "auto") return CLIPromptCachingMode::automatic;
    if (word == "observe-only" || word == "observe_only" || word == "observe") return CLIPromptCachingMode::observeOnly;
    if (word == "off" || word == "disabled") return CLIPromptCachingMode::off;
    return std::nullopt;
}

std::optional<CLIContextCompactionMode> contextCompactionModeFromArgument(std::string_view text) {
    const auto word = normalizedArgument(text);
    if (word == "auto") return CLIContextCompactionMode::automatic;
    if (word == "on" || word == "enabled" || word == "true") return CLIContextCompactionMode::on;
    if (word == "off" || word == "disabled" || word == "false") return CLIContextCompactionMode::off;
    return std::nullopt;
}

PromptCachingConfiguration configuration(CLIPromptCachingMode mode) {
    PromptCachingConfiguration result = PromptCachingConfiguration::defaults();
    switch (mode) {
        // Automatic keeps the defaults untouched.
        case CLIPromptCachingMode::automatic:
            break;
        case CLIPromptCachingMode::observeOnly:
            // Observe-only leaves caching enabled but in observe mode, with provider-default
            // retention and no JSON canonicalisation.
            result.isEnabled = true;
            result.mode = PromptCachingMode::observeOnly;
            result.retention = PromptCacheRetention::providerDefault;
            result.canonicalizeJSONForCache = false;
            break;
        case CLIPromptCachingMode::off:
            result.isEnabled = false;
            result.mode = PromptCachingMode::off;
            result.retention = PromptCacheRetention::providerDefault;
            result.canonicalizeJSONForCache = false;
            break;
    }
    return result;
}

ContextCompactionConfiguration resolveContextCompaction(CLIContextCompactionMode mode,
                                                        const ContextCompactionInputs& inputs) {
    // The gate comes first: an empty or false feature check disables compaction even for "on", and
    // the launch setting is then never read.
    if (!inputs.featureAvailable || !inputs.featureAvailable()) return ContextCompactionConfiguration::disabled();
    switch (mode) {
        case CLIContextCompactionMode::on: return ContextCompactionConfiguration::enabled();
        case CLIContextCompactionMode::off: return ContextCompactionConfiguration::disabled();
        case CLIContextCompactionMode::automatic:
            // Auto follows the launch setting; an empty launch-setting function counts as
            // disabled.
            return inputs.launchSettingEnabled && inputs.launchSettingEnabled() ? ContextCompactionConfiguration::enabled()
                                                                                : ContextCompactionConfiguration::disabled();
    }
    return ContextCompactionConfiguration::disabled();
}

bool compactionFeatureAvailable() { return ContextCompactionFeatureGate::isAvailable(); }

ContextCompactionInputs standardContextCompactionInputs() {
    // Pairs the feature gate with the launch-settings reader, in the order
    // resolveContextCompaction asks them.
    return {compactionFeatureAvailable, launchSettingsContextCompactionEnabled};
}

}  // namespace corvane::cli
