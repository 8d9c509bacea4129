#pragma once
// Records, log entries and failure replies shared by the "/v1/messages" relays.
#include "core/engine/anthropic_exchange.hpp"
#include "core/engine/relay_support.hpp"
#include "core/format/dates.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/request_record.hpp"
#include "core/upstream/upstream_failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

namespace corvane {

inline constexpr const char* anthropicMessagesPath = "/v1/messages";

// Path, provider, modes, prompt-cache outcome, timestamp; the model fields from
// `baseModel` (trimmed, else the preferred model, else "unknown"); duration now.
RequestRecord baseAnthropicRecord(const AnthropicExchange& exchange, dates::TimePoint startedAt, bool wasStreaming,
                                  const std::optional<std::string>& baseModel);

// Three cache counts are kept only while prompt caching is on.
bool keepsAnthropicCacheCounts(const ProxyConfiguration& config);

// Counts the record and waits for its journal line (off the event loop).
boost::asio::awaitable<void> recordAnthropicExchange(const AnthropicExchange& exchange, RequestRecord record,
                                                     RelayServices& services);
// Writes the log line when a recorder is configured; its failures are ignored.
boost::asio::awaitable<void> logAnthropicExchange(const AnthropicExchange& exchange, InputOutputLogEntry entry,
                                                  RelayServices& services);

// The body of an upstream status failure, repaired to UTF-8; none for other errors.
std::optional<std::string> upstreamErrorBody(const std::exception_ptr& error);
std::string upstreamErrorText(const std::exception_ptr& error);

// Anthropic error body with the sentence for the client, never the provider's body.
HttpReply anthropicFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                const std::optional<std::string>& rawBody);
// The provider's own non-empty error body when it answered with a status, else as above.
HttpReply passthroughFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                  const std::optional<std::string>& rawBody);

}  // namespace corvane
