#pragma once
// What one translated request goes to, and the Gemini repairs that depend on it.
#include "core/config/upstream_provider.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane {
class GoogleThoughtSignatureStore;
}

namespace corvane::AnthropicTranslator {

struct TranslationContext {
    UpstreamProvider upstreamProvider;
    std::string resolvedUpstreamModel;
    std::shared_ptr<GoogleThoughtSignatureStore> googleThoughtSignatureStore;

    // Trimmed, lower-cased, without one leading "models/" and then one leading "google/".
    std::string normalizedGoogleModelID() const;
    bool isGoogleGemini3() const;
    bool isGoogleGemini25() const;
};

// Sent when no signature is known for a Gemini 3 tool call; Google accepts it in place of one.
inline constexpr std::string_view googleBypassThoughtSignature = "gxkv_afvluiq_kwuxoufjg_djnuyhqed";

// Sets "extra_content" to {"google": {"thought_signature": signature}}.
void injectGoogleThoughtSignature(boost::json::object& toolCall, std::string_view signature);
// "extra_content"."google"."thought_signature", trimmed, when it is a non-blank string.
std::optional<std::string> googleThoughtSignature(const boost::json::object& container);

bool shouldSanitizeGoogleSchema(const TranslationContext& context);
std::set<std::string> schemaTypeStrings(const boost::json::value* value);
// Drops "enum" beside an object or array "type", at every depth.
boost::json::value sanitizeGoogleSchema(const boost::json::value& schema);

}  // namespace corvane::AnthropicTranslator
