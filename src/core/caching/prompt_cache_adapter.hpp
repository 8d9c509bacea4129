#pragma once
// The prompt-cache rewrite of an outgoing request: at most one provider-specific change
// (a session cache key in the body or a header, a cache marker, a session pin, canonical
// JSON, or the removal of a volatile billing line). Pure and never failing.
#include "core/caching/prompt_cache_capabilities.hpp"
#include "core/caching/prompt_cache_mutation.hpp"
#include "core/caching/prompt_cache_request_context.hpp"
#include "core/config/prompt_caching_configuration.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/body_document.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace PromptCacheAdapter {

// path: the upstream route ("/chat/completions" or "/v1/messages"); model: the model the caller
// names (blank falls back to the body's "model"); sessionID: the request's session
// (PromptCacheRequestContext::sessionID with the proxy's session as fallback). The body is
// changed in the document; the mutation's own body stays empty.
PromptCacheMutation mutate(const std::string& path, PromptCacheHeaders headers, BodyDocument& document,
                           UpstreamProvider provider, const std::optional<std::string>& model,
                           const std::string& sessionID, const PromptCachingConfiguration& configuration);

// The trimmed model argument, else the body's trimmed "model", else "unknown".
std::string normalizedModel(const std::optional<std::string>& model, BodyDocument& document);

}  // namespace PromptCacheAdapter

namespace PromptCacheStrategy {
inline constexpr std::string_view off = "off";
inline constexpr std::string_view blocked = "blocked";
inline constexpr std::string_view observeOnly = "observe_only";
inline constexpr std::string_view none = "none";
inline constexpr std::string_view unsupported = "unsupported";
inline constexpr std::string_view invalidJSON = "invalid_json";
inline constexpr std::string_view openRouterSessionAffinity = "openrouter_session_affinity";
inline constexpr std::string_view anthropicAutoCacheControl = "anthropic_auto_cache_control";
inline constexpr std::string_view existingOpenRouterCacheHints = "existing_openrouter_cache_hints";
inline constexpr std::string_view localBillingHeaderRemoved = "local_anthropic_billing_header_removed";
inline constexpr std::string_view anthropicCacheControl = "anthropic_cache_control";
inline constexpr std::string_view existingAnthropicCacheControl = "existing_anthropic_cache_control";
inline constexpr std::string_view jsonCanonicalization = "json_canonicalization";
inline constexpr std::string_view jsonAlreadyCanonical = "json_already_canonical";
inline constexpr std::string_view xGrokConvID = "x-grok-conv-id";
inline constexpr std::string_view existingXGrokConvID = "existing_x-grok-conv-id";
inline constexpr std::string_view promptCacheKey = "prompt_cache_key";
inline constexpr std::string_view existingPromptCacheKey = "existing_prompt_cache_key";
}  // namespace PromptCacheStrategy

}  // namespace corvane
