#pragma once
// The request records and input/output log entries of relayed exchanges (chat
// completions and Anthropic messages), built from plain values at the end of a relay.
#include "core/engine/chat_exchange.hpp"
#include "core/engine/chat_stream_completion.hpp"
#include "core/engine/reply_helpers.hpp"
#include "core/engine/usage_readers.hpp"
#include "core/format/parse_cache.hpp"
#include "core/engine/streamed_output_capture.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/request_duration.hpp"
#include "core/records/request_record.hpp"
#include "core/tutor/tutor_request_adapter.hpp"
#include "core/translation/provider_response_normalization.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvane {

// The model a record names: trimmed, else the route's model, else "unknown".
std::string recordedModel(const std::optional<std::string>& model, const ProxyConfiguration& config);

// Three cache counts are kept only while prompt caching is on.
bool keepsCacheCounts(const ProxyConfiguration& config);

// Fields every record shares (timestamp, path, provider, modes, prompt-cache outcome).
RequestRecord baseExchangeRecord(const ProxyConfiguration& config,
                                 const std::shared_ptr<PromptCacheRequestContext>& promptCache, std::string path,
                                 const ExchangeStart& startedAt, bool wasStreaming);
RequestRecord baseChatRecord(const ChatExchange& exchange, const ExchangeStart& startedAt, bool wasStreaming);

// Tokens and provider cost of an answer; the cache counts only while they are kept.
void addUsage(RequestRecord& record, const UsageTokens& usage, const ProxyConfiguration& config);

// The last model and usage a provider's event stream reported, line by line.
struct StreamUsageTally {
    std::string model;
    UsageTokens usage;

    void observe(std::string_view line, ObjectParseCache* cache = nullptr);
};

// The log entry of a buffered exchange; the answer is capped as a stream's output is.
InputOutputLogEntry bufferedLogEntry(const ProxyConfiguration& config, std::string path,
                                     std::optional<std::string> model, int statusCode, const ExchangeStart& startedAt,
                                     std::string inputBody, std::string_view outputBody);
// The log entry of a stream that answered 200, with what reached the client.
InputOutputLogEntry streamedLogEntry(const ProxyConfiguration& config, std::string path, std::string model,
                                     const ExchangeStart& startedAt, std::string inputBody,
                                     const StreamedOutputCapture& capture);

// The log entry of an exchange the proxy cut: with a stream's head went a 200 and what followed
// it (`sent`); without one nothing was answered.
InputOutputLogEntry cutLogEntry(const ProxyConfiguration& config, std::string path, std::optional<std::string> model,
                                bool wasStreaming, const ExchangeStart& startedAt, std::string inputBody,
                                const StreamedOutputCapture* sent);

namespace BufferedChatRecords {
// answer: the normalised answer as an object, null when it is not one.
RequestRecord success(const ChatExchange& exchange, const ExchangeStart& startedAt, const boost::json::object* answer,
                      const std::optional<std::vector<TutorServerToolReceipt>>& receipts);
RequestRecord failure(const ChatExchange& exchange, const ExchangeStart& startedAt, const UpstreamFailure& failure);
// Without an answer: the models and the time it took.
RequestRecord unanswered(const ChatExchange& exchange, const ExchangeStart& startedAt);
}  // namespace BufferedChatRecords

// The relay state of one streamed chat-completions request.
class StreamingChatAccounting {
public:
    // cut: the proxy's own forced end stopped it.
    enum class EndKind { normalEnd, failureAfterHead, failureBeforeHead, cut };

    StreamingChatAccounting(const ChatExchange& exchange, bool captureEnabled);

    // One line of the provider's stream: decoded, stripped of line terminators, observed for
    // completion, Tutor, usage and cost, repaired for the provider, framed, captured and
    // appended to `frames`. True when this line completed the stream.
    bool relayLine(std::string_view element, std::string& frames);
    // Adds an event of the relay's own to the capture.
    void captureOwnEvent(const std::string& frame) { capture_.append(frame); }

    const OpenAIChatStreamCompletion& completion() const { return completion_; }
    const StreamedOutputCapture& capture() const { return capture_; }
    const std::string& tallyModel() const { return tally_.model; }

    // For failure kinds `thrown` is the report of the error that ended the stream.
    RequestRecord record(EndKind kind, const ExchangeStart& startedAt,
                         const std::optional<UpstreamFailureReport>& thrown = std::nullopt) const;
    InputOutputLogEntry logEntry(EndKind kind, const ExchangeStart& startedAt) const;
    StreamOutcome outcome(EndKind kind) const;

private:
    const ChatExchange& exchange_;
    OpenAIChatStreamCompletion completion_;
    StreamUsageTally tally_;
    TutorResponseAccounting tutor_;
    ObjectParseCache lineParse_;  // each line parsed once for all its readers
    AnthropicTranslator::OpenAICompatibleStreamingNormalizationContext normalization_;
    StreamedOutputCapture capture_;
};

}  // namespace corvane
