#pragma once
// Compaction of an Anthropic request's system prompt for local inference providers.
#include "core/compaction/context_compaction_cache.hpp"
#include "core/compaction/context_compaction_rules.hpp"
#include "core/config/context_compaction_configuration.hpp"
#include "core/config/upstream_provider.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ContextCompactionMutation {
    std::optional<std::string> system;  // the new system prompt, when one was made
    bool applied = false;
    std::string strategy;
    std::vector<std::string> notes;
    std::int64_t originalUTF8Bytes = 0;
    std::int64_t compactedUTF8Bytes = 0;

    static ContextCompactionMutation passThrough(std::string_view strategy, std::vector<std::string> notes = {}) {
        return {std::nullopt, false, std::string(strategy), std::move(notes), 0, 0};
    }

    bool operator==(const ContextCompactionMutation&) const = default;
};

namespace ContextCompactionStrategy {
inline constexpr std::string_view disabled = "disabled";
inline constexpr std::string_view unsupportedProvider = "unsupported_provider";
inline constexpr std::string_view noSystem = "no_system";
inline constexpr std::string_view fingerprintMiss = "fingerprint_miss";
inline constexpr std::string_view compacted = "compacted_v1";
inline constexpr std::string_view cacheHit = "cache_hit_v1";
}  // namespace ContextCompactionStrategy

namespace ContextCompactionAdapter {

// system: the request's "system" value, null when the key is missing. Never fails.
// Callers replace "system" by the returned text (one plain string) only when applied.
ContextCompactionMutation compactAnthropicSystem(const boost::json::value* system, UpstreamProvider provider,
                                                 const ContextCompactionConfiguration& configuration,
                                                 const ContextCompactionRuleset& ruleset,
                                                 ContextCompactionCache& cache);

// The dispatcher's step for a translated request: compacts its "system" with the built-in
// ruleset and the shared cache, and replaces "system" by the result (one plain string) only
// when it applied. A request object of any other shape is left alone.
ContextCompactionMutation applyToRequest(boost::json::object& request, UpstreamProvider provider,
                                         const ContextCompactionConfiguration& configuration);
// The same with a given ruleset and cache.
ContextCompactionMutation applyToRequest(boost::json::object& request, UpstreamProvider provider,
                                         const ContextCompactionConfiguration& configuration,
                                         const ContextCompactionRuleset& ruleset, ContextCompactionCache& cache);

// A string as it is; an array of objects gives its "text" blocks joined by "\n"; anything else nothing.
std::optional<std::string> flattenedSystemText(const boost::json::value* system);

}  // namespace ContextCompactionAdapter

}  // namespace corvane
