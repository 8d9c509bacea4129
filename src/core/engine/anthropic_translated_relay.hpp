#pragma once
// The translated "/v1/messages" relays: the chat-completions answer of the provider
// turned back into an Anthropic message, whole or as Anthropic stream events. Both
// run inside the connection's coroutine.
#include "core/engine/anthropic_exchange.hpp"
#include "core/engine/relay_support.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane {

boost::asio::awaitable<void> relayTranslatedBuffered(const AnthropicExchange& exchange, RequestTask& task,
                                                     ReplyChannel& client, RelayServices& services);
boost::asio::awaitable<void> relayTranslatedStreaming(const AnthropicExchange& exchange, RequestTask& task,
                                                      ReplyChannel& client, RelayServices& services);

}  // namespace corvane
