#pragma once
// Chat-completions stream chunks -> complete Anthropic server-sent events, one chunk at
// a time. Nothing is held back between chunks: every fragment goes out as it arrives.
#include "core/translation/translation_context.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::AnthropicTranslator {

struct StreamingState {
    struct ToolState {
        std::int64_t anthropicContentIndex = 0;
        std::string id;
        std::string name;
        std::int64_t argsBytes = 0;  // characters of argument text forwarded so far
    };

    StreamingState(std::string requestID, std::string messageID)
        : requestID(std::move(requestID)), messageID(std::move(messageID)) {}

    std::string requestID;
    bool sentMessageStart = false;
    std::string messageID;
    std::int64_t nextAnthropicIndex = 0;
    std::optional<std::int64_t> textAnthropicIndex;
    std::vector<std::int64_t> startedAnthropicIndexes;
    std::map<std::int64_t, ToolState> toolStatesByOpenAIIndex;
    std::map<std::int64_t, std::string> toolCallIDsByOpenAIIndex;
    std::set<std::string> capturedGoogleToolCallIDs;
    bool sawToolUse = false;
    std::string finalStopReason = "end_turn";
    std::int64_t upstreamChunkIndex = 0;  // the caller's; never changed here
    std::int64_t streamedEventCount = 0;
    std::int64_t lastSeenPromptTokens = 0;
    bool sawPromptTokens = false;  // a usage chunk reported prompt tokens
    std::int64_t lastSeenCompletionTokens = 0;
    std::optional<std::int64_t> lastSeenPromptCacheHitTokens;
    std::optional<std::int64_t> lastSeenPromptCacheMissTokens;
    std::optional<std::int64_t> lastSeenPromptCacheWriteTokens;
};

// Frames for one upstream chunk (possibly none). Only the context's signature store is used.
std::vector<std::string> processStreamingChunk(const boost::json::object& chunk, StreamingState& state,
                                               const std::string& model, const TranslationContext& context);
std::vector<std::string> processStreamingChunk(const boost::json::object& chunk, StreamingState& state,
                                               const std::string& model);
// Closing frames; none for a stream that never produced a delta.
std::vector<std::string> streamingFinishEvents(const StreamingState& state);

// One frame each: "event: <type>\ndata: <json>\n\n".
std::vector<std::string> streamingStartEvents(const std::string& messageId, const std::string& model);
std::string streamingTextStartEvent(std::int64_t index);
std::string streamingDeltaEvent(std::int64_t index, const std::string& text);
std::string streamingToolUseStartEvent(std::int64_t index, const std::string& id, const std::string& name);
std::string streamingToolUseInputDeltaEvent(std::int64_t index, const std::string& partialJSON);
std::string streamingContentBlockStopEvent(std::int64_t index);
// With input tokens when the provider reported them.
std::string streamingMessageDeltaEvent(const std::string& stopReason, std::int64_t outputTokens,
                                       std::optional<std::int64_t> inputTokens = std::nullopt);
std::string streamingMessageStopEvent();
std::vector<std::string> streamingDoneEvents(const std::string& messageId, const std::string& model);

}  // namespace corvane::AnthropicTranslator
