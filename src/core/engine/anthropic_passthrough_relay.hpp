#pragma once
// The passthrough "/v1/messages" relays: the Anthropic request goes to the
// provider's own Anthropic endpoint and its answer comes back as it is (after the
// provider's repairs), whole or re-framed line by line.
#include "core/engine/anthropic_exchange.hpp"
#include "core/engine/relay_support.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane {

boost::asio::awaitable<void> relayPassthroughBuffered(const AnthropicExchange& exchange, RequestTask& task,
                                                      ReplyChannel& client, RelayServices& services);
boost::asio::awaitable<void> relayPassthroughStreaming(const AnthropicExchange& exchange, RequestTask& task,
                                                       ReplyChannel& client, RelayServices& services);

}  // namespace corvane
