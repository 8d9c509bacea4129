#pragma once
// Anthropic Messages request -> chat-completions request.
#include "core/translation/translation_context.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

namespace corvane::AnthropicTranslator {

struct RequestTranslationResult {
    boost::json::object payload;
    int injectedGoogleSignatures = 0;
    bool usedGoogleBypassFallback = false;
};

// Never fails: members of the wrong type count as absent, and content the
// chat-completions format cannot carry is dropped.
RequestTranslationResult requestToOpenAI(const boost::json::object& request, const TranslationContext& context);
// As for provider openai with no resolved model and no signature store.
boost::json::object requestToOpenAI(const boost::json::object& request);

// Steps, public for tests and for the callers that need one of them alone.
boost::json::array convertMessage(const boost::json::object& message, const TranslationContext& context,
                                  int& injectedGoogleSignatures, bool& usedGoogleBypassFallback);
std::string joinedConversationText(const std::vector<std::string>& parts);
boost::json::object convertToolToOpenAI(const boost::json::object& tool, const TranslationContext& context);
std::optional<boost::json::object> convertOutputConfigToOpenAIResponseFormat(const boost::json::value* outputConfig);
std::string sanitizedResponseFormatName(std::string_view name);

}  // namespace corvane::AnthropicTranslator
