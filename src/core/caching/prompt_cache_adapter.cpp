#include "core/caching/prompt_cache_adapter.hpp"

namespace corvane::PromptCacheAdapter {

// Pass-through until the provider-specific cache rewrites exist.
PromptCacheMutation mutate(const std::string&, std::vector<std::pair<std::string, std::string>> headers,
                           std::string body, UpstreamProvider, const std::optional<std::string>&,
                           const std::string&, const PromptCachingConfiguration&) {
    PromptCacheMutation mutation;
    mutation.body = std::move(body);
    mutation.headers = std::move(headers);
    mutation.applied = false;
    mutation.strategy = "passthrough";
    return mutation;
}

}  // namespace corvane::PromptCacheAdapter
