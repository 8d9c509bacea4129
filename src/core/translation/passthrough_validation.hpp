#pragma once
// Anthropic-shaped answers of providers reached by passthrough: MiniMax repairs, the
// usage read for records, and the Anthropic error body of every "/v1/messages" route.
#include "core/config/upstream_provider.hpp"
#include "core/format/body_document.hpp"
#include "core/translation/provider_response_normalization.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {
class ObjectParseCache;
}

namespace corvane::AnthropicTranslator {

struct AnthropicUsageSnapshot {
    std::optional<std::string> model;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> completionTokens;
    std::optional<std::int64_t> promptCacheHitTokens;
    std::optional<std::int64_t> promptCacheMissTokens;
    std::optional<std::int64_t> promptCacheWriteTokens;
    bool operator==(const AnthropicUsageSnapshot&) const = default;
};

// MiniMax answers made to conform; every other provider's answer comes back byte for byte.
NormalizedOpenAICompatibleResponse validateAnthropicPassthroughResponse(int statusCode, std::string_view responseData,
                                                                        UpstreamProvider provider);
// The same on the parsed answer: repairs are made in the document; an embedded error instead
// gives the status and body that replace the answer.
std::optional<NormalizedOpenAICompatibleResponse> validateAnthropicPassthroughResponse(BodyDocument& answer,
                                                                                       UpstreamProvider provider);
// A rewritten line is "data: " and the JSON without a terminator; other lines come back as they were.
// With a cache, the line's parse is taken from it and, when rewritten, left there as what the
// rewritten payload reads as (the usage readers read the rewritten line).
std::string validateAnthropicPassthroughStreamingLine(std::string_view line, UpstreamProvider provider,
                                                      ObjectParseCache* cache = nullptr);

std::optional<AnthropicUsageSnapshot> anthropicPassthroughUsage(std::string_view body);
std::optional<AnthropicUsageSnapshot> anthropicPassthroughUsageFromStreamingLine(std::string_view line,
                                                                             ObjectParseCache* cache = nullptr);
std::optional<AnthropicUsageSnapshot> anthropicPassthroughUsage(const boost::json::object& root);

// {"type":"error","error":{"type":"api_error","message":...}}
std::string errorJSON(std::string_view message);

}  // namespace corvane::AnthropicTranslator
