#pragma once
// Everything an Anthropic Messages relay knows about its request before the
// exchange starts: the road it takes, what goes upstream, and what it records.
#include "core/caching/prompt_cache_adapter.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/engine/reply_helpers.hpp"
#include "core/records/request_attribution.hpp"
#include "core/translation/translation_context.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvane {

struct AnthropicExchange {
    enum class Road { translated, passthrough };

    Road road = Road::translated;
    bool stream = false;
    HeaderFields headers;      // as the prompt-cache rewrite left them
    std::string originalBody;  // exactly as received
    std::string body;          // chat-completions body (translated) or cleaned Anthropic body (passthrough)
    // Translated road: the model the answer names to the client, and where the translation goes.
    std::string originalModel;
    AnthropicTranslator::TranslationContext translationContext{UpstreamProvider::openAI, {}, nullptr};
    // Passthrough road: a copy whose base URL is the provider's Anthropic endpoint.
    std::shared_ptr<const ProxyConfiguration> config;
    std::optional<RequestAttribution> attribution;
    std::shared_ptr<PromptCacheRequestContext> promptCache;
};

}  // namespace corvane
