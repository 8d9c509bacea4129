/*
 * Turns the usage found in a buffered answer into the record's token counts and adds the provider
 * cost read from the same object.
 */
#include "core/engine/usage_readers.hpp"

#include "core/engine/reply_helpers.hpp"
#include "core/translation/passthrough_validation.hpp"

namespace corvane {

std::optional<UsageTokens> usageTokens(const boost::json::object& answer) {
    auto snapshot = AnthropicTranslator::anthropicPassthroughUsage(answer);
    if (!snapshot) return std::nullopt;
    UsageTokens usage;
    // Missing prompt or completion counts become 0, while the cache counts are kept absent rather
    // than zeroed.
    usage.prompt = snapshot->promptTokens.value_or(0);
    usage.completion = snapshot->completionTokens.value_or(0);
    usage.promptCacheHit = snapshot->promptCacheHitTokens;
    usage.promptCacheMiss = snapshot->promptCacheMissTokens;
    usage.promptCacheWrite = snapshot->promptCacheWriteTokens;
    usage.providerCost = providerCost(answer);
    return usage;
}

}  // namespace corvane
