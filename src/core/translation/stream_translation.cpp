/*
 * Turns chat-completions stream chunks into Anthropic server-sent event frames, one chunk per
 * call, with all per-stream progress kept in a StreamingState that the caller passes to every
 * call. processStreamingChunk reads usage and the finish reason, sends message_start once on the
 * first chunk that has a delta, opens a text block on the first content and a tool_use block on
 * the first fragment of each upstream tool-call index, and forwards every fragment at once as a
 * delta frame. Content block indexes are handed out in order of first appearance and recorded in
 * startedAnthropicIndexes, so streamingFinishEvents can close them all before message_delta and
 * message_stop. Tool-call thought signatures go to an optional store, at most once per tool call
 * ID.
 */
#include "core/translation/stream_translation.hpp"

#include "core/format/json.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "core/translation/translation_values.hpp"

#include <unicode/utf8.h>

namespace corvane::AnthropicTranslator {

namespace {

// Frames are assembled from fixed fragments; only the variable strings go through the
// JSON writer, which keeps a text delta to one small allocation.
void appendQuoted(std::string& out, std::string_view text) {
    // The project's JSON writer serializes the string with its quotes; if it throws, an empty JSON
    // string is written so the frame around it stays complete JSON.
    try {
        out += json::write(boost::json::value(boost::json::string_view(text.data(), text.size())));
    } catch (const std::exception&) {
        out += "\"\"";
    }
}

// The type is written both as the event name and as the data's "type" member, so dataHead and
// dataTail must start with a comma. Example: frame("message_stop", {}) gives "event:
// message_stop\ndata: {\"type\":\"message_stop\"}\n\n".
std::string frame(std::string_view type, std::string_view dataHead, std::string_view dataTail = {}) {
    std::string out;
    // The fixed literal text adds up to 27 bytes, so 32 plus the variable parts is enough to build
    // the frame without reallocating.
    out.reserve(32 + type.size() * 2 + dataHead.size() + dataTail.size());
    out += "event: ";
    out += type;
    out += "\ndata: {\"type\":\"";
    out += type;
    out += '"';
    out += dataHead;
    out += dataTail;
    out += "}\n\n";
    return out;
}

std::string indexFragment(std::int64_t index) { return ",\"index\":" + std::to_string(index); }

// Counts code points, not bytes: U8_FWD_1 moves i past one whole UTF-8 sequence on each pass, so
// "é" (2 bytes) counts as 1.
std::int64_t characterCount(std::string_view text) {
    std::int64_t count = 0;
    for (std::int32_t i = 0, length = static_cast<std::int32_t>(text.size()); i < length; ++count) {
        U8_FWD_1(text.data(), i, length);
    }
    return count;
}

// Keeps the latest figures seen. A chunk without a field leaves the earlier value in place, and
// sawPromptTokens separates a reported zero from no report at all.
void readUsage(const boost::json::object& usage, StreamingState& state) {
    if (const auto prompt = intValue(member(usage, "prompt_tokens"))) {
        state.lastSeenPromptTokens = *prompt;
        state.sawPromptTokens = true;
    }
    if (const auto completion = intValue(member(usage, "completion_tokens"))) state.lastSeenCompletionTokens = *completion;
    const auto figures = cacheFigures(usage);
    if (figures.hits) state.lastSeenPromptCacheHitTokens = figures.hits;
    if (figures.misses) state.lastSeenPromptCacheMissTokens = figures.misses;
    if (figures.writes) state.lastSeenPromptCacheWriteTokens = figures.writes;
}

// A missing index, a non-integer value, or an unsigned value above INT64_MAX all become 0, so
// those tool calls share slot 0.
std::int64_t upstreamIndex(const boost::json::object& entry) {
    const auto* index = member(entry, "index");
    if (!index) return 0;
    if (index->is_int64()) return index->get_int64();
    if (index->is_uint64() && index->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(index->get_uint64());
    return 0;
}

// Fragments are keyed by their upstream index. A later fragment for the same index, even one
// without ID or name, adds to the block opened by the first fragment.
void handleToolCalls(const boost::json::array& toolCalls, const std::optional<std::string>& deltaSignature,
                     StreamingState& state, GoogleThoughtSignatureStore* store, std::vector<std::string>& frames) {
    for (const auto& element : toolCalls) {
        const auto& entry = element.get_object();
        const std::int64_t index = upstreamIndex(entry);
        const auto entryID = nonEmptyString(member(entry, "id"));
        // An ID seen in any fragment replaces the one remembered for that index.
        if (entryID) state.toolCallIDsByOpenAIIndex[index] = *entryID;

        auto signature = googleThoughtSignature(entry);
        // A signature on the delta itself is credited to a tool call only when the delta holds
        // exactly one call; with several, it could not be matched.
        if (!signature && toolCalls.size() == 1) signature = deltaSignature;
        if (signature) {
            std::optional<std::string> id = entryID;
            if (!id) {
                if (auto known = state.toolCallIDsByOpenAIIndex.find(index); known != state.toolCallIDsByOpenAIIndex.end())
                    id = known->second;
            }
            // The ID goes into the set even when there is no store. Because insert's second flag
            // is false for a repeat, each ID reaches the store at most once per stream.
            if (id && state.capturedGoogleToolCallIDs.insert(*id).second && store) store->store(*signature, *id);
        }

        const auto* function = objectMember(entry, "function");
        auto tool = state.toolStatesByOpenAIIndex.find(index);
        // This is the first fragment for the index. The ID comes from the fragment, then from one
        // remembered earlier, and otherwise is a fresh UUID. The name falls back to "tool" when it
        // is missing or empty.
        if (tool == state.toolStatesByOpenAIIndex.end()) {
            std::string id;
            if (entryID) id = *entryID;
            else if (auto known = state.toolCallIDsByOpenAIIndex.find(index); known != state.toolCallIDsByOpenAIIndex.end())
                id = known->second;
            else id = freshToolCallID();
            const auto* nameMember = function ? stringMember(*function, "name") : nullptr;
            std::string name = nameMember && !nameMember->empty() ? std::string(nameMember->data(), nameMember->size()) : "tool";

            // Numbers are shared with the text block and follow opening order. Example: text opens
            // first and gets 0, then tool calls at upstream indexes 0 and 1 get 1 and 2.
            const std::int64_t blockIndex = state.nextAnthropicIndex++;
            // Stores the chosen ID, generated ones included, so a signature in a later ID-less
            // fragment of this index can still find it.
            state.toolCallIDsByOpenAIIndex[index] = id;
            state.startedAnthropicIndexes.push_back(blockIndex);
            state.sawToolUse = true;
            frames.push_back(streamingToolUseStartEvent(blockIndex, id, name));
            tool = state.toolStatesByOpenAIIndex
                       .emplace(index, StreamingState::ToolState{blockIndex, std::move(id), std::move(name), 0})
                       .first;
        }

        const auto* arguments = function ? stringMember(*function, "arguments") : nullptr;
        // An empty argument string produces no frame. Any other text is forwarded as-is, as
        // partial JSON, without waiting for the whole object.
        if (arguments && !arguments->empty()) {
            const std::string_view text(arguments->data(), arguments->size());
            frames.push_back(streamingToolUseInputDeltaEvent(tool->second.anthropicContentIndex, std::string(text)));
            tool->second.argsBytes += characterCount(text);
        }
    }
}

// Usage is read before choices are checked, so a trailing usage-only chunk with empty choices
// still updates the counts. Only the first choice is translated.
std::vector<std::string> process(const boost::json::object& chunk, StreamingState& state, const std::string& model,
                                 GoogleThoughtSignatureStore* store) {
    std::vector<std::string> frames;
    if (const auto* usage = objectMember(chunk, "usage")) readUsage(*usage, state);

    const auto* choices = objectArrayMember(chunk, "choices");
    if (!choices || choices->empty()) return frames;
    const auto& choice = choices->front().get_object();

    // Other finish reasons, such as "content_filter", leave the earlier stop reason, which starts
    // as "end_turn".
    if (const auto* finish = stringMember(choice, "finish_reason")) {
        if (*finish == "tool_calls") state.finalStopReason = "tool_use";
        else if (*finish == "length") state.finalStopReason = "max_tokens";
        else if (*finish == "stop") state.finalStopReason = "end_turn";
    }

    const auto* delta = objectMember(choice, "delta");
    // A chunk without a delta emits nothing, not even message_start. If no delta ever arrives,
    // streamingFinishEvents returns no frames.
    if (!delta) return frames;

    if (!state.sentMessageStart) {
        for (auto& start : streamingStartEvents(state.messageID, model)) frames.push_back(std::move(start));
        state.sentMessageStart = true;
    }

    // All text shares one block, opened on the first non-empty content, even when tool blocks open
    // in between.
    if (const auto* content = stringMember(*delta, "content"); content && !content->empty()) {
        if (!state.textAnthropicIndex) {
            state.textAnthropicIndex = state.nextAnthropicIndex++;
            state.startedAnthropicIndexes.push_back(*state.textAnthropicIndex);
            frames.push_back(streamingTextStartEvent(*state.textAnthropicIndex));
        }
        frames.push_back(streamingDeltaEvent(*state.textAnthropicIndex, std::string(content->data(), content->size())));
    }

    if (const auto* toolCalls = objectArrayMember(*delta, "tool_calls"))
        handleToolCalls(*toolCalls, googleThoughtSignature(*delta), state, store, frames);

    // Counts every frame of this chunk, including the message_start and block-start frames.
    state.streamedEventCount += static_cast<std::int64_t>(frames.size());
    return frames;
}

}  // namespace

std::vector<std::string> processStreamingChunk(const boost::json::object& chunk, StreamingState& state,
                                               const std::string& model, const TranslationContext& context) {
    return process(chunk, state, model, context.googleThoughtSignatureStore.get());
}

std::vector<std::string> processStreamingChunk(const boost::json::object& chunk, StreamingState& state,
                                               const std::string& model) {
    // Without a store, signatures still mark their tool call IDs as captured but are not kept
    // anywhere.
    return process(chunk, state, model, nullptr);
}

// Closes the blocks in the order they opened, then fits the stop reason to what was streamed: a
// tool block turns end_turn into tool_use, tool_use with no tool block becomes end_turn, and
// max_tokens is kept.
std::vector<std::string> streamingFinishEvents(const StreamingState& state) {
    std::vector<std::string> frames;
    if (!state.sentMessageStart) return frames;
    frames.reserve(state.startedAnthropicIndexes.size() + 2);
    for (const auto index : state.startedAnthropicIndexes) frames.push_back(streamingContentBlockStopEvent(index));
    std::string stopReason = state.finalStopReason;
    if (stopReason == "end_turn" && state.sawToolUse) stopReason = "tool_use";
    else if (stopReason == "tool_use" && !state.sawToolUse) stopReason = "end_turn";
    // Clients take the input tokens from here: "message_start" went out before any usage.
    std::optional<std::int64_t> inputTokens;
    if (state.sawPromptTokens) inputTokens = state.lastSeenPromptTokens;
    frames.push_back(streamingMessageDeltaEvent(stopReason, state.lastSeenCompletionTokens, inputTokens));
    frames.push_back(streamingMessageStopEvent());
    return frames;
}

// Content is empty and usage is zero here; the real counts go out later in message_delta.
std::vector<std::string> streamingStartEvents(const std::string& messageId, const std::string& model) {
    std::string data = ",\"message\":{\"id\":";
    appendQuoted(data, messageId);
    data += ",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":";
    appendQuoted(data, model);
    data += ",\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}";
    return {frame("message_start", data)};
}

std::string streamingTextStartEvent(std::int64_t index) {
    return frame("content_block_start", indexFragment(index), ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}");
}

std::string streamingDeltaEvent(std::int64_t index, const std::string& text) {
    std::string data = ",\"delta\":{\"type\":\"text_delta\",\"text\":";
    appendQuoted(data, text);
    data += '}';
    return frame("content_block_delta", indexFragment(index), data);
}

std::string streamingToolUseStartEvent(std::int64_t index, const std::string& id, const std::string& name) {
    std::string data = ",\"content_block\":{\"type\":\"tool_use\",\"id\":";
    appendQuoted(data, id);
    data += ",\"name\":";
    appendQuoted(data, name);
    data += ",\"input\":{}}";
    return frame("content_block_start", indexFragment(index), data);
}

std::string streamingToolUseInputDeltaEvent(std::int64_t index, const std::string& partialJSON) {
    std::string data = ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":";
    appendQuoted(data, partialJSON);
    data += '}';
    return frame("content_block_delta", indexFragment(index), data);
}

std::string streamingContentBlockStopEvent(std::int64_t index) {
    return frame("content_block_stop", indexFragment(index));
}

// input_tokens is written only when given, followed by its comma. Example: ("end_turn", 12, 30)
// gives usage {"input_tokens":30,"output_tokens":12}.
std::string streamingMessageDeltaEvent(const std::string& stopReason, std::int64_t outputTokens,
                                       std::optional<std::int64_t> inputTokens) {
    std::string data = ",\"delta\":{\"stop_reason\":";
    appendQuoted(data, stopReason);
    data += ",\"stop_sequence\":null},\"usage\":{";
    if (inputTokens) data += "\"input_tokens\":" + std::to_string(*inputTokens) + ',';
    data += "\"output_tokens\":" + std::to_string(outputTokens) + '}';
    return frame("message_delta", data);
}

std::string streamingMessageStopEvent() { return frame("message_stop", {}); }

std::vector<std::string> streamingDoneEvents(const std::string&, const std::string&) {
    // A fixed closing sequence: stop block 0, then end_turn with zero output tokens and no input
    // tokens, then message_stop.
    return {streamingContentBlockStopEvent(0), streamingMessageDeltaEvent("end_turn", 0), streamingMessageStopEvent()};
}

}  // namespace corvane::AnthropicTranslator
