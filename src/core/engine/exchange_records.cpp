/*
 * Builds the request records and input/output log entries of relayed exchanges from the
 * configuration, the exchange and what the relay saw. Buffered chat exchanges get their record in
 * one call from BufferedChatRecords. A streamed exchange keeps a StreamingChatAccounting:
 * relayLine sends each provider line through completion tracking, Tutor, the usage tally, framing
 * and the output capture, and record and logEntry turn that state, plus how the stream ended, into
 * the final record. All three share recordedModel, baseExchangeRecord and addUsage, so their
 * common fields are filled the same way.
 */
#include "core/engine/exchange_records.hpp"

#include "core/engine/sse_framing.hpp"
#include "core/format/text.hpp"
#include "core/translation/passthrough_validation.hpp"

namespace corvane {
namespace {

// Callers pass only single bytes below 0x80 here, so just the 0x0A..0x0D range matters; the
// non-ASCII terminators are matched by their byte sequences below.
bool isLineTerminator(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Removes U+000A..U+000D, U+0085, U+2028 and U+2029 from both ends.
std::string_view withoutLineTerminators(std::string_view text) {
    // Each pass strips one terminator, and the loop runs until a pass removes nothing. For
    // example, "x\r\n" loses '\n', then '\r', then stops at 'x'. A lone high byte is never
    // stripped, because single-byte checks apply only below 0x80.
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        unsigned char last = static_cast<unsigned char>(text.back());
        if (last < 0x80 && isLineTerminator(last)) {
            text.remove_suffix(1);
            changed = true;
        } else if (text.ends_with("\xC2\x85")) {
            text.remove_suffix(2);
            changed = true;
        } else if (text.ends_with("\xE2\x80\xA8") || text.ends_with("\xE2\x80\xA9")) {
            text.remove_suffix(3);
            changed = true;
        }
    }
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        unsigned char first = static_cast<unsigned char>(text.front());
        if (first < 0x80 && isLineTerminator(first)) {
            text.remove_prefix(1);
            changed = true;
        } else if (text.starts_with("\xC2\x85")) {
            text.remove_prefix(2);
            changed = true;
        } else if (text.starts_with("\xE2\x80\xA8") || text.starts_with("\xE2\x80\xA9")) {
            text.remove_prefix(3);
            changed = true;
        }
    }
    return text;
}

}  // namespace

// A name that is only whitespace counts as absent. For example, " m1 " gives "m1", while "  "
// falls back to the configured upstream model and then to "unknown".
std::string recordedModel(const std::optional<std::string>& model, const ProxyConfiguration& config) {
    if (model) {
        std::string trimmed = text::trimmed(*model);
        if (!trimmed.empty()) return trimmed;
    }
    if (!config.preferredAnthropicUpstreamModel.empty()) return config.preferredAnthropicUpstreamModel;
    return "unknown";
}

bool keepsCacheCounts(const ProxyConfiguration& config) {
    // Both the enabled flag and a mode other than off are needed.
    return config.promptCaching.isEnabled && config.promptCaching.mode != PromptCachingMode::off;
}

RequestRecord baseExchangeRecord(const ProxyConfiguration& config,
                                 const std::shared_ptr<PromptCacheRequestContext>& promptCache, std::string path,
                                 const ExchangeStart& startedAt, bool wasStreaming) {
    RequestRecord record;
    record.timestamp = startedAt.wallClock;
    record.path = std::move(path);
    record.wasStreaming = wasStreaming;
    record.providerIdentifier = std::string(config.upstreamProvider.rawValue());
    record.promptCachingMode = std::string(rawValue(config.promptCaching.mode));
    record.contextCompactionEnabled = config.contextCompaction.isEnabled;
    // Passthrough takes precedence over the translator mode in the recorded text.
    record.translationMode = config.isAnthropicPassthroughActive()
                                 ? std::string("anthropic_passthrough")
                                 : std::string(rawValue(config.anthropicTranslatorMode));
    // The strategy and applied fields stay at their defaults unless a context exists and has
    // recorded an outcome.
    if (promptCache) {
        if (auto outcome = promptCache->recordedOutcome()) {
            record.promptCacheStrategy = outcome->strategy;
            record.promptCacheApplied = outcome->applied;
        }
    }
    return record;
}

RequestRecord baseChatRecord(const ChatExchange& exchange, const ExchangeStart& startedAt, bool wasStreaming) {
    return baseExchangeRecord(*exchange.config, exchange.promptCache, exchange.path, startedAt, wasStreaming);
}

void addUsage(RequestRecord& record, const UsageTokens& usage, const ProxyConfiguration& config) {
    record.promptTokens = usage.prompt;
    record.completionTokens = usage.completion;
    record.providerReportedCostUSD = usage.providerCost;
    // Prompt and completion tokens and the cost are always copied; the three cache counts are
    // copied only while caching is kept.
    if (keepsCacheCounts(config)) {
        record.promptCacheHitTokens = usage.promptCacheHit;
        record.promptCacheMissTokens = usage.promptCacheMiss;
        record.promptCacheWriteTokens = usage.promptCacheWrite;
    }
}

void StreamUsageTally::observe(std::string_view line, ObjectParseCache* cache) {
    // Each reported field overwrites the tally only when present. A later event with only
    // completion tokens therefore keeps the earlier prompt count, and the model is the last one
    // reported.
    if (auto reported = AnthropicTranslator::anthropicPassthroughUsageFromStreamingLine(line, cache)) {
        if (reported->model) model = *reported->model;
        if (reported->promptTokens) usage.prompt = *reported->promptTokens;
        if (reported->completionTokens) usage.completion = *reported->completionTokens;
        if (reported->promptCacheHitTokens) usage.promptCacheHit = reported->promptCacheHitTokens;
        if (reported->promptCacheMissTokens) usage.promptCacheMiss = reported->promptCacheMissTokens;
        if (reported->promptCacheWriteTokens) usage.promptCacheWrite = reported->promptCacheWriteTokens;
    }
    // Cost is read separately from every line, whatever the usage reader found.
    if (auto cost = providerCostFromStreamingLine(line, cache)) usage.providerCost = cost;
}

namespace {

// What every log entry of an exchange carries, before its answer.
InputOutputLogEntry exchangeLogEntry(const ProxyConfiguration& config, std::string path,
                                     std::optional<std::string> model, bool wasStreaming,
                                     const ExchangeStart& startedAt, std::string inputBody) {
    InputOutputLogEntry entry;
    entry.path = std::move(path);
    entry.model = std::move(model);
    entry.provider = std::string(config.upstreamProvider.rawValue());
    entry.wasStreaming = wasStreaming;
    entry.startedAt = startedAt.wallClock;
    entry.inputBody = std::move(inputBody);
    return entry;
}

}  // namespace

InputOutputLogEntry bufferedLogEntry(const ProxyConfiguration& config, std::string path,
                                     std::optional<std::string> model, int statusCode, const ExchangeStart& startedAt,
                                     std::string inputBody, std::string_view outputBody) {
    // The answer goes through the same capture type a stream uses, so it is cut and flagged as
    // truncated the same way.
    StreamedOutputCapture capture(true);
    capture.append(outputBody);
    auto entry = exchangeLogEntry(config, std::move(path), std::move(model), false, startedAt, std::move(inputBody));
    entry.statusCode = statusCode;
    entry.outputTruncated = capture.isTruncated();
    entry.outputBody = std::move(capture).capturedOutput();
    return entry;
}

InputOutputLogEntry streamedLogEntry(const ProxyConfiguration& config, std::string path, std::string model,
                                     const ExchangeStart& startedAt, std::string inputBody,
                                     const StreamedOutputCapture& capture) {
    auto entry = exchangeLogEntry(config, std::move(path), std::move(model), true, startedAt, std::move(inputBody));
    // A streamed entry always carries 200, the status its head already sent.
    entry.statusCode = 200;
    entry.outputTruncated = capture.isTruncated();
    entry.outputBody = capture.capturedOutput();
    return entry;
}

InputOutputLogEntry cutLogEntry(const ProxyConfiguration& config, std::string path, std::optional<std::string> model,
                                bool wasStreaming, const ExchangeStart& startedAt, std::string inputBody,
                                const StreamedOutputCapture* sent) {
    // With a capture, the cut exchange is logged as a streamed 200 with a missing model written as
    // an empty string. Without one, no status or output is set.
    if (sent) return streamedLogEntry(config, std::move(path), model.value_or(""), startedAt, std::move(inputBody), *sent);
    return exchangeLogEntry(config, std::move(path), std::move(model), wasStreaming, startedAt, std::move(inputBody));
}

namespace BufferedChatRecords {

RequestRecord success(const ChatExchange& exchange, const ExchangeStart& startedAt, const boost::json::object* answer,
                      const std::optional<std::vector<TutorServerToolReceipt>>& receipts) {
    const auto& config = *exchange.config;
    RequestRecord record = baseChatRecord(exchange, startedAt, false);
    // The response's model is preferred for the record's model. The requested model is the
    // request's own when given, otherwise the trimmed response model: no request model and a
    // response of " m1 " gives "m1" for both.
    auto responseModel = answer ? modelFromResponse(*answer) : std::nullopt;
    record.model = recordedModel(responseModel ? responseModel : exchange.requestModel, config);
    if (exchange.requestModel) {
        record.requestedModel = exchange.requestModel;
    } else if (responseModel) {
        record.requestedModel = text::trimmed(*responseModel);
    }
    if (answer) {
        // Usage is added only when the answer is an object and usage can be read from it.
        if (auto usage = usageTokens(*answer)) addUsage(record, *usage, config);
    }
    record.serverToolCalls = receipts;
    record.durationSeconds = startedAt.elapsedSeconds();
    return record;
}

RequestRecord unanswered(const ChatExchange& exchange, const ExchangeStart& startedAt) {
    RequestRecord record = baseChatRecord(exchange, startedAt, false);
    record.model = recordedModel(exchange.requestModel, *exchange.config);
    record.requestedModel = exchange.requestModel;
    record.durationSeconds = startedAt.elapsedSeconds();
    return record;
}

RequestRecord failure(const ChatExchange& exchange, const ExchangeStart& startedAt, const UpstreamFailure& failure) {
    // A failure record is the unanswered record plus the failure.
    RequestRecord record = unanswered(exchange, startedAt);
    record.upstreamFailure = failure;
    return record;
}

}  // namespace BufferedChatRecords

StreamingChatAccounting::StreamingChatAccounting(const ChatExchange& exchange, bool captureEnabled)
    : exchange_(exchange),
      tally_{exchange.requestModel.value_or(exchange.config->preferredAnthropicUpstreamModel), {}},
      capture_(captureEnabled, StreamedOutputCapture::defaultCapBytes) {}

bool StreamingChatAccounting::relayLine(std::string_view element, std::string& frames) {
    // Lines of the upstream client are valid UTF-8 already; only others are repaired (a copy).
    std::string repaired;
    // The repaired copy stays empty for valid input, and the view below then uses the element
    // itself.
    if (!text::isValidUtf8(element)) repaired = text::repairUtf8(element);
    std::string_view line = withoutLineTerminators(repaired.empty() ? element : std::string_view(repaired));
    // The completion state is taken before observing, so the result is true only for the first
    // completing line. For example, a finish_reason line returns true and a following "[DONE]"
    // returns false.
    bool wasComplete = completion_.isComplete();
    // Completion, Tutor and the tally share lineParse_, so the line's JSON is parsed at most once;
    // they see the line before any provider normalization.
    completion_.observe(line, &lineParse_);
    if (exchange_.tracksTutor) tutor_.observeStreamingLine(line, &lineParse_);
    tally_.observe(line, &lineParse_);
    // Only the bytes this line adds to frames are captured, not what the caller had already put
    // there.
    std::size_t start = frames.size();
    const auto provider = exchange_.config->upstreamProvider;
    // MiniMax lines are rewritten with normalization_, which carries state from one line to the
    // next; other providers' lines are framed as they are.
    if (provider.isMiniMax()) {
        SSEFraming::appendTerminated(
            frames, AnthropicTranslator::normalizeOpenAICompatibleStreamingLine(line, provider, normalization_, &lineParse_));
    } else {
        SSEFraming::appendTerminated(frames, line);
    }
    capture_.append(std::string_view(frames).substr(start));
    return !wasComplete && completion_.isComplete();
}

StreamOutcome StreamingChatAccounting::outcome(EndKind kind) const {
    // A normal end uses the completion's own rule. A cut is interrupted even after the stream had
    // completed.
    if (kind == EndKind::normalEnd) return completion_.outcomeAtEndOfStream();
    if (kind == EndKind::cut) return StreamOutcome::interrupted;
    // An error chunk marks the stream as failed even when its end marker arrived.
    if (completion_.isComplete() && !completion_.sawUpstreamError()) return StreamOutcome::completed;
    return StreamOutcome::upstreamError;
}

RequestRecord StreamingChatAccounting::record(EndKind kind, const ExchangeStart& startedAt,
                                              const std::optional<UpstreamFailureReport>& thrown) const {
    const auto& config = *exchange_.config;
    RequestRecord record = baseChatRecord(exchange_, startedAt, true);
    // The tally's model is the last one the stream reported, or the starting model if none was
    // reported.
    record.model = recordedModel(tally_.model, config);
    record.requestedModel = exchange_.requestModel ? exchange_.requestModel
                                                   : std::optional<std::string>(text::trimmed(tally_.model));
    // A failure before the head has no usage, tool calls or stream outcome: only the thrown
    // failure and the duration are recorded.
    if (kind == EndKind::failureBeforeHead) {
        if (thrown) record.upstreamFailure = thrown->failure;
        record.durationSeconds = startedAt.elapsedSeconds();
        return record;
    }
    addUsage(record, tally_.usage, config);
    if (exchange_.tracksTutor) record.serverToolCalls = tutor_.receipts();
    StreamOutcome ended = outcome(kind);
    record.streamOutcome = std::string(streamOutcomeText(ended));
    // A failure reported inside the stream is preferred over the thrown one.
    if (ended == StreamOutcome::upstreamError) {
        if (completion_.upstreamFailure()) record.upstreamFailure = completion_.upstreamFailure()->failure;
        else if (thrown) record.upstreamFailure = thrown->failure;
    }
    record.durationSeconds = startedAt.elapsedSeconds();
    return record;
}

InputOutputLogEntry StreamingChatAccounting::logEntry(EndKind kind, const ExchangeStart& startedAt) const {
    auto entry = streamedLogEntry(*exchange_.config, exchange_.path, tally_.model, startedAt, exchange_.originalBody,
                                  capture_);
    // The entry's outcome follows the same mapping from the end kind as the record.
    entry.streamOutcome = outcome(kind);
    return entry;
}

}  // namespace corvane
