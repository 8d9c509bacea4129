#pragma once
// Records and failure replies of the "/v1/messages" relays.
#include "core/engine/anthropic_exchange.hpp"
#include "core/engine/relay_support.hpp"
#include "core/format/dates.hpp"
#include "core/records/request_duration.hpp"
#include "core/records/request_record.hpp"
#include "core/upstream/upstream_failure.hpp"

#include <optional>
#include <string>

namespace corvane {

inline constexpr const char* anthropicMessagesPath = "/v1/messages";

// Path, provider, modes, prompt-cache outcome, timestamp; the model fields from
// `baseModel` (trimmed, else the preferred model, else "unknown"); duration now.
RequestRecord baseAnthropicRecord(const AnthropicExchange& exchange, const ExchangeStart& startedAt, bool wasStreaming,
                                  const std::optional<std::string>& baseModel);

// Anthropic error body with the sentence for the client, never the provider's body.
HttpReply anthropicFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                const std::optional<std::string>& rawBody);
// The provider's own non-empty error body when it answered with a status, else as above.
HttpReply passthroughFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                  const std::optional<std::string>& rawBody);

}  // namespace corvane
