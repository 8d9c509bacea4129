/*
 * Maps the caching mode and retention enums to their raw strings and back, and stores the whole
 * configuration as a four-key JSON object. Parsing walks the all-values arrays and compares
 * against rawValue, so a raw string round-trips only for enumerators listed there.
 */
#include "core/config/prompt_caching_configuration.hpp"

#include <boost/json/object.hpp>

namespace corvane {

std::string_view rawValue(PromptCachingMode mode) {
    switch (mode) {
        case PromptCachingMode::off: return "off";
        case PromptCachingMode::observeOnly: return "observeOnly";
        case PromptCachingMode::computeCacheHints: return "computeCacheHints";
        case PromptCachingMode::explicitReferenceCache: return "explicitReferenceCache";
    }
    // Reached only for a value outside the enumerators, which maps to "off".
    return "off";
}

std::string_view rawValue(PromptCacheRetention retention) {
    switch (retention) {
        case PromptCacheRetention::providerDefault: return "providerDefault";
        // short_ is spelled "short" in JSON.
        case PromptCacheRetention::short_: return "short";
        case PromptCacheRetention::oneHour: return "oneHour";
        case PromptCacheRetention::twentyFourHours: return "twentyFourHours";
    }
    return "providerDefault";
}

std::optional<PromptCachingMode> parsePromptCachingMode(std::string_view text) {
    // A linear scan over the four values; an enumerator left out of allPromptCachingModes could
    // never be parsed.
    for (PromptCachingMode mode : allPromptCachingModes) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<PromptCacheRetention> parsePromptCacheRetention(std::string_view text) {
    for (PromptCacheRetention retention : allPromptCacheRetentions) {
        if (rawValue(retention) == text) return retention;
    }
    return std::nullopt;
}

boost::json::value PromptCachingConfiguration::toJSON() const {
    boost::json::object object;
    object["isEnabled"] = isEnabled;
    object["mode"] = rawValue(mode);
    object["retention"] = rawValue(retention);
    object["canonicalizeJSONForCache"] = canonicalizeJSONForCache;
    return object;
}

std::optional<PromptCachingConfiguration> PromptCachingConfiguration::fromJSON(const boost::json::value& value) {
    const boost::json::object* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* isEnabled = object->if_contains("isEnabled");
    const auto* mode = object->if_contains("mode");
    const auto* retention = object->if_contains("retention");
    const auto* canonicalize = object->if_contains("canonicalizeJSONForCache");
    // Every key is required with its exact type; no field falls back to defaults(), and extra keys
    // are ignored.
    if (!isEnabled || !isEnabled->is_bool() || !mode || !mode->is_string() || !retention ||
        !retention->is_string() || !canonicalize || !canonicalize->is_bool()) {
        return std::nullopt;
    }
    const auto parsedMode = parsePromptCachingMode(mode->get_string());
    const auto parsedRetention = parsePromptCacheRetention(retention->get_string());
    // An unknown raw string for either enum rejects the whole object; "Off" fails because matching
    // is case-sensitive.
    if (!parsedMode || !parsedRetention) return std::nullopt;
    return PromptCachingConfiguration{isEnabled->get_bool(), *parsedMode, *parsedRetention, canonicalize->get_bool()};
}

}  // namespace corvane
