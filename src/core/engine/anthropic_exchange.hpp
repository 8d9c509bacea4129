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
    bool upstreamStream = false;  // whether the prepared body asks for a stream
    HeaderFields headers;      // as the prompt-cache rewrite left them
    std::string originalBody;  // exactly as received
    std::string body;          // chat-completions body (translated) or cleaned Anthropic body (passthrough)
    // Translated road: the model the answer names to the client, and where the translation goes.
    std::string originalModel;
    AnthropicTranslator::TranslationContext translationContext{UpstreamProvider::openAI, {}, nullptr};
    // Passthrough road: the "model" of the body sent, and a copy of the configuration whose
    // base URL is the provider's Anthropic endpoint.
    std::optional<std::string> requestModel;
    std::shared_ptr<const ProxyConfiguration> config;
    std::optional<RequestAttribution> attribution;
    std::shared_ptr<PromptCacheRequestContext> promptCache;
};

}  // namespace corvane
