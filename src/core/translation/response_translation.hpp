#pragma once
// Buffered chat-completions response -> Anthropic Messages response.
#include "core/translation/translation_context.hpp"

#include <boost/json/object.hpp>
#include <string>

namespace corvane::AnthropicTranslator {

struct ResponseTranslationResult {
    boost::json::object payload;
    int capturedGoogleSignatures = 0;
};

// Captures the Gemini thought signatures of the tool calls into the context's store.
ResponseTranslationResult responseFromOpenAI(const boost::json::object& response, const std::string& model,
                                             const TranslationContext& context);
// The same without a context: nothing is stored.
boost::json::object responseFromOpenAI(const boost::json::object& response, const std::string& model);

}  // namespace corvane::AnthropicTranslator
