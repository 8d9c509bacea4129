#pragma once
// Repairs of chat-completions answers that clients would reject (MiniMax's embedded
// errors, unknown members, empty roles, missing ids). Other providers pass through.
#include "core/config/upstream_provider.hpp"
#include "core/format/body_document.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {
class ObjectParseCache;
}

namespace corvane::AnthropicTranslator {

struct NormalizedOpenAICompatibleResponse {
    int statusCode = 200;
    std::string data;
    bool operator==(const NormalizedOpenAICompatibleResponse&) const = default;
};

// One per upstream stream: every rewritten chunk carries the id fixed on first use.
struct OpenAICompatibleStreamingNormalizationContext {
    std::optional<std::string> stableStreamID;

    const std::string& canonicalStreamID(const std::optional<std::string>& providerID);
};

struct MiniMaxEmbeddedError {
    int httpStatus = 400;
    std::string message;
    std::string type;  // an Anthropic error type
    std::string code;  // the provider's status code in decimal
    bool operator==(const MiniMaxEmbeddedError&) const = default;
};

std::optional<MiniMaxEmbeddedError> miniMaxEmbeddedError(const boost::json::object& root);
int miniMaxHTTPStatus(std::int64_t providerStatusCode, std::string_view message);
void sanitizeMiniMaxResponseRoot(boost::json::object& root);
// {"error":{"message","type","code"}} as text; nothing when it cannot be written.
std::optional<std::string> embeddedErrorBody(const MiniMaxEmbeddedError& error);

NormalizedOpenAICompatibleResponse normalizeOpenAICompatibleResponse(int statusCode, std::string_view responseData,
                                                                     UpstreamProvider provider);
// The same on the parsed answer: repairs are made in the document; an embedded error instead
// gives the status and body that replace the answer.
std::optional<NormalizedOpenAICompatibleResponse> normalizeOpenAICompatibleResponse(BodyDocument& answer,
                                                                                    UpstreamProvider provider);
// A rewritten line is "data: <json>" without a terminator; any other line comes back as it was.
// With a cache, the line's parse is taken from it (and changed there).
std::string normalizeOpenAICompatibleStreamingLine(std::string_view line, UpstreamProvider provider,
                                                   OpenAICompatibleStreamingNormalizationContext& context,
                                                   ObjectParseCache* cache = nullptr);

}  // namespace corvane::AnthropicTranslator
