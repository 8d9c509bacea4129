#pragma once
// The "/v1/messages" dispatcher: validates the body, applies the allow-list and the
// active-model alias, chooses passthrough or translation, and prepares the body and
// headers that go upstream. A refusal comes back as the proxy's own error reply.
#include "core/engine/anthropic_exchange.hpp"

#include <memory>
#include <string>
#include <variant>

namespace corvane {

// Upstream refusals are answered by the relays; these are the dispatcher's own.
std::variant<HttpReply, AnthropicExchange> prepareAnthropicMessages(
    std::shared_ptr<const ProxyConfiguration> config, const HeaderFields& headers, std::string body,
    std::optional<RequestAttribution> attribution, std::shared_ptr<PromptCacheRequestContext> promptCache);

// True when the request goes to the provider's own Anthropic endpoint.
bool choosesAnthropicPassthrough(const ProxyConfiguration& config, const std::string& effectiveModel);

}  // namespace corvane
