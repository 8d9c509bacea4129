#pragma once
// The two chat-completions relays: one buffered exchange, or the provider's event
// stream forwarded line by line. Both run inside the connection's coroutine.
#include "core/engine/exchange_records.hpp"
#include "core/engine/relay_support.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane {

boost::asio::awaitable<void> relayBufferedCompletions(const ChatExchange& exchange, RequestTask& task,
                                                      ReplyChannel& client, RelayServices& services);
boost::asio::awaitable<void> relayStreamingCompletions(const ChatExchange& exchange, RequestTask& task,
                                                       ReplyChannel& client, RelayServices& services);

}  // namespace corvane
