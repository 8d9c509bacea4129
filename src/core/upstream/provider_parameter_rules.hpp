#pragma once
// Repairs of an outgoing request body for its provider: members it does not accept,
// members it names differently, the temperature range it allows, and the Cerebras
// endpoint's wish for one leading system message.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "core/config/upstream_provider.hpp"
#include "core/format/body_document.hpp"

namespace corvane::AnthropicTranslator {

// Chat-completions bodies; applied together in this order.
void stripUnsupportedParameters(boost::json::object& body, UpstreamProvider provider);
void applyParameterRewrites(boost::json::object& body, UpstreamProvider provider);
void clampTemperature(boost::json::object& body, UpstreamProvider provider);

// Anthropic Messages bodies sent to a provider's own Anthropic endpoint.
void sanitizeAnthropicPassthroughRequest(boost::json::object& body, UpstreamProvider provider);

// Moves all system messages to the front for the Cerebras endpoint; any other body,
// and every body that does not parse or serialise, comes back byte for byte.
std::string normalizeStrictChatRequest(std::string_view body, UpstreamProvider provider,
                                       std::string_view baseURL);
// The same on a parsed request.
void normalizeStrictChatRequest(BodyDocument& document, UpstreamProvider provider, std::string_view baseURL);

// All system messages of a chat message list merged into one leading message.
boost::json::array leadingSystemMessages(const boost::json::array& messages);

}  // namespace corvane::AnthropicTranslator
