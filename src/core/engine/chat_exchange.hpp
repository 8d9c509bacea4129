#pragma once
// Everything a chat-completions relay knows about its request before the exchange starts.
#include "core/caching/prompt_cache_adapter.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/engine/reply_helpers.hpp"
#include "core/records/request_attribution.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvane {

struct ChatExchange {
    std::string path;  // as the client asked: "/v1/chat/completions" or "/chat/completions"
    std::string method;
    HeaderFields headers;      // as the prompt-cache rewrite left them
    std::string originalBody;  // exactly as received
    std::string body;          // prepared for the provider
    std::optional<std::string> requestModel;
    bool tracksTutor = false;
    bool stream = false;
    bool upstreamStream = false;  // whether the prepared body asks for a stream
    std::shared_ptr<const ProxyConfiguration> config;
    std::optional<RequestAttribution> attribution;
    std::shared_ptr<PromptCacheRequestContext> promptCache;
};

}  // namespace corvane
