/*
 * Rewrites a request's "system" value when the ruleset recognises sections of it. The system value
 * is flattened to one string and a leading billing line is split off. Only the remaining body is
 * looked up in the outcome cache or compacted by the engine. A cached or fresh result is rejoined
 * with that line and reported as a mutation with its strategy, notes and byte sizes.
 * applyToRequest is the entry point that writes the result back into the request.
 */
#include "core/compaction/context_compaction_adapter.hpp"

#include "core/compaction/context_compaction_engine.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace corvane::ContextCompactionAdapter {

namespace {

namespace strategy = ContextCompactionStrategy;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) result.append(separator);
        result += parts[index];
    }
    return result;
}

// The compacted byte count includes the preamble, and the original count is the whole flattened
// text, so both sizes cover the same parts of the prompt.
ContextCompactionMutation appliedMutation(std::string_view word, const std::string& preamble,
                                          const std::string& compactedBody, const std::vector<std::string>& ids,
                                          std::int64_t version, std::size_t originalBytes) {
    std::string system = preamble + compactedBody;
    const auto compactedBytes = static_cast<std::int64_t>(system.size());
    return ContextCompactionMutation{std::move(system),
                                     true,
                                     std::string(word),
                                     {"ruleset_v" + std::to_string(version), "rules=" + joined(ids, ",")},
                                     static_cast<std::int64_t>(originalBytes),
                                     compactedBytes};
}

}  // namespace

std::optional<std::string> flattenedSystemText(const boost::json::value* system) {
    if (!system) return std::nullopt;
    if (system->is_string()) return std::string(system->get_string());
    const auto* blocks = system->if_array();
    if (!blocks) return std::nullopt;
    // A single non-object element rejects the whole array before any text is gathered. Elements
    // that are objects but not text blocks are only skipped below.
    for (const auto& block : *blocks) {
        if (!block.is_object()) return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const auto& block : *blocks) {
        const auto& object = block.get_object();
        const auto* type = object.if_contains("type");
        const auto* textValue = object.if_contains("text");
        if (type && type->is_string() && type->get_string() == "text" && textValue && textValue->is_string())
            texts.emplace_back(textValue->get_string());
    }
    std::string result = joined(texts, "\n");
    // An array with no usable text blocks gives nothing rather than an empty prompt.
    if (result.empty()) return std::nullopt;
    return result;
}

ContextCompactionMutation compactAnthropicSystem(const boost::json::value* system, UpstreamProvider provider,
                                                 const ContextCompactionConfiguration& configuration,
                                                 const ContextCompactionRuleset& ruleset,
                                                 ContextCompactionCache& cache) {
    // The checks run in this order, so a disabled configuration reports "disabled" even for an
    // unsupported provider.
    if (!configuration.isEnabled) return ContextCompactionMutation::passThrough(strategy::disabled);
    if (!provider.supportsContextCompaction())
        return ContextCompactionMutation::passThrough(
            strategy::unsupportedProvider, {"Context compaction only targets local-inference providers."});
    auto flattened = flattenedSystemText(system);
    if (!flattened || flattened->empty()) return ContextCompactionMutation::passThrough(strategy::noSystem);

    // The cache key covers only the body, so a billing line that changes from request to request
    // does not defeat the cache. The preamble is put back in front of any result.
    auto [preamble, body] = ContextCompactionEngine::splitVolatilePreamble(*flattened);
    const std::string versionNote = "ruleset_v" + std::to_string(ruleset.version);
    const std::string key = ContextCompactionCache::key(ruleset.version, body);

    if (auto cached = cache.outcome(key)) {
        if (cached->kind == ContextCompactionCache::Outcome::Kind::compacted)
            return appliedMutation(strategy::cacheHit, preamble, cached->body, cached->matchedRuleIDs,
                                   ruleset.version, flattened->size());
        // A remembered miss skips the engine, and the "cached_verdict" note tells it apart from a
        // fresh miss.
        return ContextCompactionMutation::passThrough(strategy::fingerprintMiss, {versionNote, "cached_verdict"});
    }

    auto result = ContextCompactionEngine::compactBody(body, ruleset);
    if (!result.body) {
        // Misses are cached too, so an unrecognised body is not hashed section by section again on
        // its next request.
        cache.store(ContextCompactionCache::Outcome::miss(), key);
        return ContextCompactionMutation::passThrough(strategy::fingerprintMiss, {versionNote});
    }
    // The mutation is built before storing because the store moves the body and the rule IDs out
    // of result.
    auto mutation = appliedMutation(strategy::compacted, preamble, *result.body, result.matchedRuleIDs,
                                    ruleset.version, flattened->size());
    cache.store(ContextCompactionCache::Outcome::compacted(std::move(*result.body), std::move(result.matchedRuleIDs)),
                key);
    return mutation;
}

ContextCompactionMutation applyToRequest(boost::json::object& request, UpstreamProvider provider,
                                         const ContextCompactionConfiguration& configuration,
                                         const ContextCompactionRuleset& ruleset, ContextCompactionCache& cache) {
    auto mutation = compactAnthropicSystem(request.if_contains("system"), provider, configuration, ruleset, cache);
    // An array-form system is replaced by one plain string; on pass-through the request is left
    // untouched.
    if (mutation.applied && mutation.system) request["system"] = *mutation.system;
    return mutation;
}

ContextCompactionMutation applyToRequest(boost::json::object& request, UpstreamProvider provider,
                                         const ContextCompactionConfiguration& configuration) {
    // Uses the built-in ruleset and the process-wide cache.
    return applyToRequest(request, provider, configuration, ContextCompactionRules::ruleset(),
                          ContextCompactionCache::shared());
}

}  // namespace corvane::ContextCompactionAdapter
