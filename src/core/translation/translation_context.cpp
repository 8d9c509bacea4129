/*
 * Answers questions about where a translated request goes and applies JSON repairs for Google
 * upstreams. The model-family checks all compare prefixes of normalizedGoogleModelID. Schema
 * cleanup copies the schema and walks it recursively, dropping "enum" wherever the type list
 * includes object or array.
 */
#include "core/translation/translation_context.hpp"

#include "core/format/text.hpp"
#include "core/translation/translation_values.hpp"

namespace corvane::AnthropicTranslator {

namespace {

// Parsed input never nests deeper than the parser allows; values built elsewhere might,
// and below this depth they are passed on untouched instead of risking the stack.
constexpr std::size_t maxSanitizeDepth = 1024;

// The enum is removed before the members are visited, so the loop never walks into the dropped
// array.
void sanitizeInPlace(boost::json::value& value, std::size_t depth) {
    if (depth > maxSanitizeDepth) return;
    if (auto* object = value.if_object()) {
        const auto types = schemaTypeStrings(object->if_contains("type"));
        // schemaTypeStrings lower-cases the types, so {"type":["Object","null"],"enum":[...]}
        // loses its enum, while {"type":"string","enum":[...]} keeps it.
        if (types.count("object") || types.count("array")) object->erase("enum");
        for (auto& member : *object) sanitizeInPlace(member.value(), depth + 1);
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array) sanitizeInPlace(element, depth + 1);
    }
}

// substr clamps to the text length, so text shorter than the prefix just compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Example: "  Models/Google/Gemini-3-Pro " becomes "gemini-3-pro". Because "models/" is stripped
// first, "google/models/x" keeps its "models/".
std::string TranslationContext::normalizedGoogleModelID() const {
    std::string id = text::lowercasedAscii(text::trimmed(resolvedUpstreamModel));
    if (startsWith(id, "models/")) id.erase(0, 7);
    if (startsWith(id, "google/")) id.erase(0, 7);
    return id;
}

bool TranslationContext::isGoogleGemini3() const {
    return upstreamProvider == UpstreamProvider::google && startsWith(normalizedGoogleModelID(), "gemini-3");
}

bool TranslationContext::isGoogleGemini25() const {
    return upstreamProvider == UpstreamProvider::google && startsWith(normalizedGoogleModelID(), "gemini-2.5");
}

void injectGoogleThoughtSignature(boost::json::object& toolCall, std::string_view signature) {
    boost::json::object google;
    google["thought_signature"] = boost::json::string_view(signature.data(), signature.size());
    boost::json::object extra;
    extra["google"] = std::move(google);
    // Replaces any existing extra_content as a whole, dropping other keys it held.
    toolCall["extra_content"] = std::move(extra);
}

std::optional<std::string> googleThoughtSignature(const boost::json::object& container) {
    const auto* extra = objectMember(container, "extra_content");
    const auto* google = extra ? objectMember(*extra, "google") : nullptr;
    return google ? nonEmptyString(member(*google, "thought_signature")) : std::nullopt;
}

// For OpenRouter, "google" counts as a first or inner path segment of the lower-cased model name;
// the name is not trimmed.
bool shouldSanitizeGoogleSchema(const TranslationContext& context) {
    if (context.upstreamProvider == UpstreamProvider::google) return true;
    if (context.upstreamProvider != UpstreamProvider::openRouter) return false;
    const std::string model = text::lowercasedAscii(context.resolvedUpstreamModel);
    return startsWith(model, "google/") || model.find("/google/") != std::string::npos;
}

// A single string, or an array made only of strings. One non-string element makes the whole result
// empty, and any other kind also gives an empty set.
std::set<std::string> schemaTypeStrings(const boost::json::value* value) {
    std::set<std::string> types;
    if (!value) return types;
    if (const auto* s = value->if_string()) {
        types.insert(text::lowercasedAscii(std::string_view(s->data(), s->size())));
    } else if (const auto* array = value->if_array()) {
        for (const auto& element : *array) {
            const auto* item = element.if_string();
            if (!item) return {};
            types.insert(text::lowercasedAscii(std::string_view(item->data(), item->size())));
        }
    }
    return types;
}

boost::json::value sanitizeGoogleSchema(const boost::json::value& schema) {
    // Cleans a copy, so the caller's schema is not changed.
    boost::json::value copy = schema;
    sanitizeInPlace(copy, 0);
    return copy;
}

}  // namespace corvane::AnthropicTranslator
