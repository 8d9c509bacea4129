/*
 * Runs the translated "/v1/messages" exchanges: the Anthropic request goes to the provider's
 * "/chat/completions" endpoint, and the answer is converted back. The buffered path waits for the
 * whole answer, parses it once, translates it into an Anthropic message, and records the usage
 * read from that translated body. The streaming path reads upstream lines and feeds each parsed
 * "data: " chunk through one StreamingState, which holds the message identity and the token
 * counts. It batches the resulting frames and ends with the finish events or an error event. Both
 * paths check for cancellation right after the upstream transfer and, when cut, leave with only
 * the cut record and log.
 */
#include "core/engine/anthropic_translated_relay.hpp"

// GCC 12 reports Asio's coroutine frame allocator as a new/delete mismatch; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/anthropic_records.hpp"
#include "core/engine/chat_stream_completion.hpp"
#include "core/engine/exchange_records.hpp"
#include "core/engine/proxy_error_response.hpp"
#include "core/engine/sse_framing.hpp"
#include "core/engine/streamed_output_capture.hpp"
#include "core/engine/usage_readers.hpp"
#include "core/format/body_document.hpp"
#include "core/format/json.hpp"
#include "core/format/parse_cache.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/translation/response_translation.hpp"
#include "core/translation/stream_translation.hpp"
#include "core/translation/translation_values.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Detail text of the error event sent when the stream ends without the end marker and no chunk
// carried a finish reason.
constexpr std::string_view cutStreamDetail = "the stream ended before a finish reason";

// The method is always POST to "/chat/completions", whatever the client used; upstreamStream tells
// the upstream client whether to expect a stream.
UpstreamRequest chatRequest(const AnthropicExchange& exchange) {
    return UpstreamRequest{"/chat/completions", "POST", exchange.headers, exchange.body, exchange.upstreamStream};
}

// What the translated stream reported of its usage so far.
UsageTokens streamedUsage(const AnthropicTranslator::StreamingState& state, std::optional<double> cost) {
    // These are the last counts the translator saw, so a stream cut before its usage chunk reports
    // only what earlier chunks carried; the cost is passed in by the caller.
    return {.prompt = state.lastSeenPromptTokens,
            .completion = state.lastSeenCompletionTokens,
            .promptCacheHit = state.lastSeenPromptCacheHitTokens,
            .promptCacheMiss = state.lastSeenPromptCacheMissTokens,
            .promptCacheWrite = state.lastSeenPromptCacheWriteTokens,
            .providerCost = cost};
}

// Uses the client's original model; buffered callers pass no outcome, so their records carry no
// stream outcome text.
RequestRecord translatedFailureRecord(const AnthropicExchange& exchange, const ExchangeStart& startedAt,
                                      bool wasStreaming, const UpstreamFailure& failure,
                                      std::optional<StreamOutcome> outcome) {
    RequestRecord record = baseAnthropicRecord(exchange, startedAt, wasStreaming, exchange.originalModel);
    record.upstreamFailure = failure;
    if (outcome) record.streamOutcome = std::string(streamOutcomeText(*outcome));
    return record;
}

}  // namespace

asio::awaitable<void> relayTranslatedBuffered(const AnthropicExchange& exchange, RequestTask& task,
                                              ReplyChannel& client, RelayServices& services) {
    const auto& config = *exchange.config;
    const auto startedAt = ExchangeStart::now();
    auto request = chatRequest(exchange);
    auto endpoint = UpstreamClient::endpoint(config);
    auto result = co_await forwardUpstream(std::move(request), std::move(endpoint), task, services);
    // Cancellation is checked before the result is read: a cut exchange writes no reply and gets
    // only the cut record and log entry.
    if (task.cancelled) {
        co_await recordIfCut(
            task, config, exchange.attribution,
            [&] { return baseAnthropicRecord(exchange, startedAt, false, exchange.originalModel); },
            [&] {
                // A null capture means no answer text is logged for a cut buffered request.
                return cutLogEntry(config, anthropicMessagesPath, exchange.originalModel, false, startedAt,
                                   exchange.originalBody, nullptr);
            },
            services);
        co_return;
    }

    std::exception_ptr failure = result.error;
    // A non-2xx answer is turned into an httpError exception, so transport errors and provider
    // error statuses go through one classifier; for example, a 429 with its body becomes
    // httpError(429, body).
    if (result.response && (result.response->statusCode < 200 || result.response->statusCode > 299)) {
        failure = std::make_exception_ptr(
            UpstreamClient::UpstreamError::httpError(result.response->statusCode, result.response->body));
    }
    if (failure) {
        auto report = UpstreamFailureClassifier::classify(failure);
        // The provider's body only feeds the sentence given to the client; it is never forwarded
        // on this path.
        auto reply = anthropicFailureReply(config, report, upstreamErrorBody(failure));
        co_await client.writeReply(std::move(reply));
        auto record = translatedFailureRecord(exchange, startedAt, false, report.failure, std::nullopt);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_return;
    }

    // The one parse of the answer; the record reads the translated message without parsing it.
    auto parsed = json::tryParseObject(result.response->body);
    // An unparseable answer gets a 502, with no record and no log entry.
    if (!parsed) {
        auto reply = errorReply(502, "Failed to parse upstream response");
        co_await client.writeReply(std::move(reply));
        co_return;
    }
    std::optional<BodyDocument> translated;
    bool written = false;
    // Translation and the UTF-8 check share one try: an exception from either leaves written
    // false. The `!written` test comes first below, so an optional left empty by a throw is never
    // dereferenced.
    try {
        translated.emplace(BodyDocument::written(
            AnthropicTranslator::responseFromOpenAI(*parsed, exchange.originalModel, exchange.translationContext)
                .payload));
        written = text::isValidUtf8(translated->text());
    } catch (const std::exception&) {
        written = false;
    }
    // An empty serialized message is refused like a failed one, with a 500.
    if (!written || translated->text().empty()) {
        auto reply = errorReply(500, "Failed to serialize response");
        co_await client.writeReply(std::move(reply));
        co_return;
    }

    std::optional<RequestRecord> record;
    // Usage is read from the translated Anthropic object, not from the provider's answer, and only
    // when session stats are on.
    if (config.sessionStats) {
        record = baseAnthropicRecord(exchange, startedAt, false, exchange.originalModel);
        if (translated->isObject()) {
            if (auto usage = usageTokens(translated->viewObject())) addUsage(*record, *usage, config);
        }
    }

    // The text is moved out only after the record has read translated->viewObject(), because take
    // consumes the document.
    std::string message = std::move(*translated).take();
    // Log, record, reply: the client receives the answer only after both awaits finish.
    co_await logExchange(
        config, exchange.attribution,
        [&] {
            return bufferedLogEntry(config, anthropicMessagesPath, exchange.originalModel, 200, startedAt,
                                    exchange.originalBody, message);
        },
        services);
    if (record) co_await recordExchange(config, exchange.attribution, std::move(*record), services);

    auto reply = jsonReply(200, std::move(message));
    co_await client.writeReply(std::move(reply));
}

asio::awaitable<void> relayTranslatedStreaming(const AnthropicExchange& exchange, RequestTask& task,
                                               ReplyChannel& client, RelayServices& services) {
    const auto& config = *exchange.config;
    const auto startedAt = ExchangeStart::now();
    // The state holds the random uppercase UUID and a fresh message ID for the whole stream, and
    // collects the token counts that streamedUsage reads later.
    AnthropicTranslator::StreamingState state(Uuid::random().upper(), AnthropicTranslator::freshMessageID());
    // Output is captured only when an input/output logger exists, up to defaultCapBytes.
    StreamedOutputCapture capture(config.inputOutputLogger() != nullptr, StreamedOutputCapture::defaultCapBytes);

    UpstreamLines lines(chatRequest(exchange), UpstreamClient::endpoint(config), task, services);
    ClientStream out(client, task);
    std::optional<double> lastCost;
    std::optional<UpstreamFailureReport> inStreamError;
    bool stopped = false;  // at the end marker or an error chunk
    bool sawFinishReason = false;
    ObjectParseCache lineParse;  // each line parsed once for the error check and the translation

    while (!stopped) {
        // An empty element means the upstream ended or failed; lines.failure() below tells the two
        // apart.
        auto element = co_await lines.next();
        if (!element) break;
        // Lines that arrived together leave in one write.
        std::string batch;
        bool framed = false;
        // After the awaited element, ready() hands over lines already received without waiting;
        // the inner loop ends when it returns none.
        for (auto next = std::move(element); next; next = lines.ready()) {
            std::string_view line = text::trimmedView(*next);
            // The error check runs before the "data: " prefix test, so a recognized error line of
            // any shape stops the relay; lineParse lets the check and the translation share one
            // parse.
            if (auto report = UpstreamFailureClassifier::classifyStreamLine(line, &lineParse)) {
                inStreamError = std::move(report);
                stopped = true;
                break;
            }
            if (!line.starts_with("data: ")) continue;
            // Six is the length of "data: ".
            std::string_view payload = line.substr(6);
            if (payload == "[DONE]") {
                stopped = true;
                break;
            }
            const auto* parsed = lineParse.object(payload);
            // Payloads that are not JSON objects are skipped without a frame.
            if (!parsed) continue;
            // Only the latest reported cost is kept; a later chunk with a cost replaces an earlier
            // one.
            if (auto cost = providerCost(*parsed)) lastCost = cost;
            // This flag stays true once any chunk carried a finish reason.
            sawFinishReason = sawFinishReason || carriesFinishReason(*parsed);
            auto frames = AnthropicTranslator::processStreamingChunk(*parsed, state, exchange.originalModel,
                                                                     exchange.translationContext);
            for (const auto& frame : frames) {
                capture.append(frame);
                batch += frame;
                framed = true;
            }
        }
        // A batch with no frames is not written; a failed write ends the reading loop.
        if (framed && !co_await out.write(std::move(batch))) break;
    }
    // Whatever the provider still sends is not read.
    lines.close();
    // The cut record keeps the usage seen so far; captured output is logged only if something
    // reached the client.
    if (task.cancelled) {
        co_await recordIfCut(
            task, config, exchange.attribution,
            [&] {
                auto record = baseAnthropicRecord(exchange, startedAt, true, exchange.originalModel);
                addUsage(record, streamedUsage(state, lastCost), config);
                return record;
            },
            [&] {
                return cutLogEntry(config, anthropicMessagesPath, exchange.originalModel, true, startedAt,
                                   exchange.originalBody, out.headWritten() ? &capture : nullptr);
            },
            services);
        co_return;
    }
    // When the relay stopped on its own, at "[DONE]" or an error chunk, any failure the reader
    // reports is ignored; only an unplanned end counts.
    std::exception_ptr failure = stopped ? nullptr : lines.failure();

    if (inStreamError) {
        // The error event needs an open stream, so the head is written first when no frame went
        // out yet.
        if (!out.headWritten()) co_await client.writeStreamHead();
        auto message = inStreamError->userMessage(config.upstreamProvider.title(), config.upstreamAPIBaseURL,
                                                  config.isLocalUpstream(), config.effectiveUpstreamRequestTimeout());
        auto event = StreamErrorEvent::anthropic(message);
        co_await client.writeFrame(std::move(event));
        auto record = translatedFailureRecord(exchange, startedAt, true, inStreamError->failure,
                                              StreamOutcome::upstreamError);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_await client.endStream();
        co_return;
    }

    if (failure) {
        auto report = UpstreamFailureClassifier::classify(failure);
        // Once the head is out, the status can no longer change, so the failure travels as an
        // error event with the raw error text; before the head, a full error reply carries the
        // classified status.
        if (out.headWritten()) {
            auto event = StreamErrorEvent::anthropic(StreamErrorEvent::upstreamFailureMessage(upstreamErrorText(failure)));
            co_await client.writeFrame(std::move(event));
            auto record =
                translatedFailureRecord(exchange, startedAt, true, report.failure, StreamOutcome::upstreamError);
            co_await recordExchange(config, exchange.attribution, std::move(record), services);
            co_await client.endStream();
            co_return;
        }
        auto reply = anthropicFailureReply(config, report, upstreamErrorBody(failure));
        co_await client.writeReply(std::move(reply));
        auto record = translatedFailureRecord(exchange, startedAt, true, report.failure, std::nullopt);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_return;
    }

    auto events = AnthropicTranslator::streamingFinishEvents(state);
    // No failure and nothing written, for example a stream of only "[DONE]" or only unparseable
    // lines: the client gets a 502.
    if (!out.headWritten()) {
        auto reply = errorReply(502, "Upstream returned empty stream");
        co_await client.writeReply(std::move(reply));
        co_return;
    }
    // `stopped` is false here only when the stream ended without "[DONE]"; a stream that sent
    // "[DONE]" finishes normally even without a finish reason.
    if (!stopped && !sawFinishReason) {
        // A clean end without a finish reason is a cut answer: closing it normally would
        // hand the client an incomplete message as a finished one.
        auto event = StreamErrorEvent::anthropic(StreamErrorEvent::upstreamFailureMessage(cutStreamDetail));
        co_await client.writeFrame(std::move(event));
        // Recorded as a lost connection even though the transport itself ended cleanly.
        UpstreamFailure lost{.kind = UpstreamFailure::Kind::connectionLost};
        auto record = translatedFailureRecord(exchange, startedAt, true, lost, StreamOutcome::upstreamError);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_await client.endStream();
        co_return;
    }
    std::string closing;
    // Closing frames go into the capture and are sent in one write, so the log matches what the
    // client saw.
    for (const auto& frame : events) {
        capture.append(frame);
        closing += frame;
    }
    co_await client.writeFrame(std::move(closing));
    co_await logExchange(
        config, exchange.attribution,
        [&] {
            return streamedLogEntry(config, anthropicMessagesPath, exchange.originalModel, startedAt,
                                    exchange.originalBody, capture);
        },
        services);
    // The log entry is written regardless of sessionStats; the usage record only when it is on.
    if (config.sessionStats) {
        auto record = baseAnthropicRecord(exchange, startedAt, true, exchange.originalModel);
        addUsage(record, streamedUsage(state, lastCost), config);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
    }
    // The stream is closed last, after the log and the record.
    co_await client.endStream();
}

}  // namespace corvane
