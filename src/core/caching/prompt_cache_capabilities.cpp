/*
 * Maps each upstream provider to a fixed set of prompt-cache capability flags, and turns cache
 * token counts into a hit rate. promptCacheCapabilities is a plain switch over the provider. Every
 * set of flags is built by one positional helper, and only one provider also gets a reason that
 * forbids rewriting its requests.
 */
#include "core/caching/prompt_cache_capabilities.hpp"

namespace corvane {

namespace {

// Arguments follow the field order of PromptCacheCapabilities: automatic caching, cache key,
// cache-control blocks, explicit cache objects, telemetry. The mutation reason is always left
// empty here, so a provider that needs one sets it afterwards.
PromptCacheCapabilities capabilities(bool automatic, bool cacheKey, bool cacheControl, bool explicitObjects,
                                     bool telemetry) {
    return PromptCacheCapabilities{automatic, cacheKey, cacheControl, explicitObjects, telemetry, std::nullopt};
}

}  // namespace

PromptCacheCapabilities promptCacheCapabilities(UpstreamProvider provider) {
    switch (provider.value()) {
        case UpstreamProvider::zAI: return capabilities(true, false, false, false, true);
        case UpstreamProvider::openRouter: return capabilities(true, false, true, false, true);
        case UpstreamProvider::openAI: return capabilities(true, true, false, false, true);
        case UpstreamProvider::xAI: return capabilities(true, true, false, false, true);
        case UpstreamProvider::omlx: return capabilities(true, false, false, false, true);
        case UpstreamProvider::google: {
            // This provider has explicit cache objects but no telemetry, and the reason set below
            // marks its requests as not to be rewritten.
            auto result = capabilities(true, false, false, true, false);
            result.unsafeForMutationReason =
                "Google direct already has thought_signature state; explicit cache objects require a separate "
                "adapter.";
            return result;
        }
        case UpstreamProvider::deepSeek: return capabilities(true, false, false, false, true);
        case UpstreamProvider::moonshot: return capabilities(true, false, false, false, true);
        case UpstreamProvider::mistral: return capabilities(true, true, false, false, true);
        case UpstreamProvider::miniMax: return capabilities(true, false, true, false, true);
        case UpstreamProvider::miniMaxCN: return capabilities(true, false, true, false, true);
        case UpstreamProvider::chutes:
        case UpstreamProvider::groq:
        case UpstreamProvider::cerebras:
        case UpstreamProvider::meta:
        case UpstreamProvider::qwen:
        case UpstreamProvider::nineRouter:
        case UpstreamProvider::ollama:
        case UpstreamProvider::lmStudio: return PromptCacheCapabilities::none();
    }
    // Reached only for a value outside the listed cases, which then gets no capabilities.
    return PromptCacheCapabilities::none();
}

std::optional<double> PromptCacheUsage::hitRate() const {
    // Summed as doubles so that huge counts cannot overflow.
    const double total = static_cast<double>(cacheHitTokens) + static_cast<double>(cacheMissTokens);
    // A zero or negative total gives no rate; for example 30 hits and 10 misses give 30 / 40 =
    // 0.75.
    if (!(total > 0)) return std::nullopt;
    return static_cast<double>(cacheHitTokens) / total;
}

}  // namespace corvane
