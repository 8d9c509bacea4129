#pragma once
// The chat-completions entry: the model check and every rewrite of the body and
// headers before the exchange starts.
#include "core/engine/chat_exchange.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

// The model check and every rewrite of the body and headers before the exchange
// starts; a refused model gives the 400 reply instead.
std::variant<HttpReply, ChatExchange> prepareChatCompletions(std::shared_ptr<const ProxyConfiguration> config,
                                                             std::string_view method, const HeaderFields& headers,
                                                             std::string body, std::string path,
                                                             std::optional<RequestAttribution> attribution,
                                                             std::shared_ptr<PromptCacheRequestContext> promptCache);

}  // namespace corvane
