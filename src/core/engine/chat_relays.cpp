/*
 * Relays chat-completions exchanges to the provider, whole or streamed, and hands the provider's
 * answer back after its repairs. The buffered path parses the answer once; provider normalization
 * may replace it with its own status and data. From that result it builds the success or failure
 * record, logs it, records it, and replies with the provider's status and headers. The streaming
 * path passes each upstream line through StreamingChatAccounting, which makes the client frames,
 * captures output and tracks completion. At the end it settles one of four outcomes: a cut, a
 * normal end, a failure after the head, or a failure before it. An optional agent trace receives
 * named events along the way.
 */
#include "core/engine/chat_relays.hpp"

// GCC 12 reports Asio's coroutine frame allocator as a new/delete mismatch; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/agent_stream_trace.hpp"
#include "core/format/body_document.hpp"
#include "core/engine/proxy_error_response.hpp"
#include "core/engine/sse_framing.hpp"
#include "core/format/text.hpp"
#include "core/translation/provider_response_normalization.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace corvane {

namespace asio = boost::asio;

namespace {

UpstreamRequest upstreamRequest(const ChatExchange& exchange) {
    // The path is always "/chat/completions", whichever of the two client paths was used; the
    // client's method is kept.
    return UpstreamRequest{"/chat/completions", exchange.method, exchange.headers, exchange.body, exchange.upstreamStream};
}

// The reply of a failure before anything reached the client: the provider's own
// error body when it answered with one, else the proxy's sentence.
HttpReply failureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                       const std::optional<std::string>& rawText) {
    // The fallback uses the OpenAI error shape with the "server_error" type.
    if (auto forwarded = providerFailureReply(report, rawText)) return std::move(*forwarded);
    return jsonReply(report.clientStatus(),
                     ProxyErrorResponse::openAI(clientMessage(config, report, rawText), "server_error", std::nullopt));
}

}  // namespace

asio::awaitable<void> relayBufferedCompletions(const ChatExchange& exchange, RequestTask& task,
                                               ReplyChannel& client, RelayServices& services) {
    const auto& config = *exchange.config;
    const auto startedAt = ExchangeStart::now();
    auto request = upstreamRequest(exchange);
    auto endpoint = UpstreamClient::endpoint(config);
    auto result = co_await forwardUpstream(std::move(request), std::move(endpoint), task, services);
    // Cancellation comes first: a cut exchange writes no reply.
    if (task.cancelled) {
        co_await recordIfCut(
            task, config, exchange.attribution, [&] { return BufferedChatRecords::unanswered(exchange, startedAt); },
            [&] {
                return cutLogEntry(config, exchange.path, exchange.requestModel, false, startedAt,
                                   exchange.originalBody, nullptr);
            },
            services);
        co_return;
    }

    // No response at all, such as a transport error: there is no provider body, so the client gets
    // the proxy's sentence.
    if (!result.response) {
        auto report = UpstreamFailureClassifier::classify(result.error);
        auto reply = failureReply(config, report, std::nullopt);
        co_await client.writeReply(std::move(reply));
        auto record = BufferedChatRecords::failure(exchange, startedAt, report.failure);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_return;
    }

    auto& response = *result.response;
    // The one parse of the answer: its repairs, the receipts, the record and the log read it.
    BodyDocument answer(std::move(response.body));
    int statusCode = response.statusCode;
    std::optional<std::string> replacement;
    // When normalization replaces the answer, answerObject stays null, so receipts, record and
    // model are never read from the discarded document.
    if (auto replaced = AnthropicTranslator::normalizeOpenAICompatibleResponse(answer, config.upstreamProvider)) {
        statusCode = replaced->statusCode;
        replacement = std::move(replaced->data);
    }
    const boost::json::object* answerObject = !replacement && answer.isObject() ? &answer.viewObject() : nullptr;
    // Success is judged on the status after any replacement.
    bool success = statusCode >= 200 && statusCode <= 299;
    RequestRecord record;
    if (success) {
        std::optional<std::vector<TutorServerToolReceipt>> receipts;
        // Receipts exist only for tutor-tracked exchanges; with no answer object, the accounting
        // observes nothing before giving its receipts.
        if (exchange.tracksTutor) {
            TutorResponseAccounting accounting;
            if (answerObject) accounting.observe(*answerObject);
            receipts = accounting.receipts();
        }
        record = BufferedChatRecords::success(exchange, startedAt, answerObject, receipts);
    } else {
        const std::string& data = replacement ? *replacement : answer.text();
        // The text is repaired to valid UTF-8 before classification, so stray bytes in an error
        // body do not disturb it.
        auto report = UpstreamFailureClassifier::classify(statusCode, text::repairUtf8(data));
        record = BufferedChatRecords::failure(exchange, startedAt, report.failure);
    }

    // The log prefers the model the answer names over the requested one.
    auto responseModel = answerObject ? modelFromResponse(*answerObject) : std::nullopt;
    // answerObject points into answer, so every read of it happens before this take consumes the
    // document.
    std::string data = replacement ? std::move(*replacement) : std::move(answer).take();
    co_await logExchange(
        config, exchange.attribution,
        [&] {
            return bufferedLogEntry(config, exchange.path, responseModel ? responseModel : exchange.requestModel,
                                    statusCode, startedAt, exchange.originalBody, data);
        },
        services);
    co_await recordExchange(config, exchange.attribution, std::move(record), services);

    // The provider's status, body and headers reach the client; a provider 429, for example, stays
    // a 429.
    auto reply = relayedReply(statusCode, std::move(data), response.headers);
    co_await client.writeReply(std::move(reply));
}

namespace {

// Activity events are spaced at least this far apart.
constexpr std::chrono::milliseconds traceActivitySpacing(15000);

}  // namespace

asio::awaitable<void> relayStreamingCompletions(const ChatExchange& exchange, RequestTask& task,
                                                ReplyChannel& client, RelayServices& services) {
    using Kind = StreamingChatAccounting::EndKind;
    const auto& config = *exchange.config;
    const auto startedAt = ExchangeStart::now();
    // Output is captured only when an input/output logger exists.
    bool captureEnabled = config.inputOutputLogger() != nullptr;
    StreamingChatAccounting accounting(exchange, captureEnabled);
    auto trace = AgentStreamTrace::make(AgentStreamTrace::Engine::cli, exchange.attribution, config.port);
    // Trace events are no-ops when no trace was made.
    auto event = [&](std::string_view name) {
        if (trace) trace->record(name);
    };
    event("stream_started");

    UpstreamLines lines(upstreamRequest(exchange), UpstreamClient::endpoint(config), task, services);
    ClientStream out(client, task);
    std::optional<std::chrono::steady_clock::time_point> activityMark;

    while (auto element = co_await lines.next()) {
        if (trace) {
            auto now = std::chrono::steady_clock::now();
            // The first line always gives an event, and later lines at most one per 15 seconds;
            // the name changes once the head has been written.
            if (!activityMark || now - *activityMark >= traceActivitySpacing) {
                event(out.headWritten() ? "stream_activity" : "stream_first_activity");
                activityMark = now;
            }
        }
        // Lines that arrived together leave in one write.
        std::string frames;
        for (auto line = std::move(element); line; line = lines.ready()) {
            // relayLine appends this line's frames and returns true on a terminal line; lines
            // already received are drained into one write.
            if (accounting.relayLine(*line, frames)) event("stream_terminal");
        }
        // A failed write stops the reading; the checks below then decide the outcome.
        if (!co_await out.write(std::move(frames))) break;
    }
    lines.close();

    if (task.cancelled) {
        event("stream_cancelled");
        co_await recordIfCut(
            task, config, exchange.attribution, [&] { return accounting.record(Kind::cut, startedAt); },
            [&] {
                return cutLogEntry(config, exchange.path, accounting.tallyModel(), true, startedAt,
                                   exchange.originalBody, out.headWritten() ? &accounting.capture() : nullptr);
            },
            services);
        co_return;
    }
    auto failure = lines.failure();

    // A clean end with nothing written gives a 502 reply and no record.
    if (!failure) {
        if (!out.headWritten()) {
            event("stream_empty");
            auto reply = errorReply(502, "Upstream returned empty stream");
            co_await client.writeReply(std::move(reply));
            co_return;
        }
        auto outcome = accounting.completion().outcomeAtEndOfStream();
        event(std::string("stream_") + std::string(streamOutcomeText(outcome)));
        // When accounting finds the answer unfinished, an interruption event is sent and also
        // captured, so the log shows it.
        if (accounting.completion().needsInterruptionEvent()) {
            auto interruption =
                StreamErrorEvent::openAIChat(StreamErrorEvent::interruptedMessage, StreamErrorEvent::interruptedCode);
            accounting.captureOwnEvent(interruption);
            co_await client.writeFrame(std::move(interruption));
        }
        auto record = accounting.record(Kind::normalEnd, startedAt);
        co_await logExchange(
            config, exchange.attribution, [&] { return accounting.logEntry(Kind::normalEnd, startedAt); }, services);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_await client.endStream();
        co_return;
    }

    auto report = UpstreamFailureClassifier::classify(failure);
    // The trace reports completion when the answer was already complete before the reader failed.
    event(accounting.completion().isComplete() ? "stream_completed" : AgentStreamTrace::failureEvent(failure));
    if (out.headWritten()) {
        // No extra failure event when the answer was complete or the provider's own error event
        // already went through.
        if (!accounting.completion().isComplete() && !accounting.completion().sawUpstreamError()) {
            auto failureEvent = StreamErrorEvent::openAIChat(
                StreamErrorEvent::upstreamFailureMessage(upstreamErrorText(failure)), StreamErrorEvent::upstreamFailureCode);
            accounting.captureOwnEvent(failureEvent);
            co_await client.writeFrame(std::move(failureEvent));
        }
        auto record = accounting.record(Kind::failureAfterHead, startedAt, report);
        co_await logExchange(
            config, exchange.attribution, [&] { return accounting.logEntry(Kind::failureAfterHead, startedAt); },
            services);
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_await client.endStream();
        co_return;
    }
    // Before the head, a full reply goes out with the provider's body or the proxy's sentence;
    // this path writes a record but no log entry.
    auto reply = failureReply(config, report, upstreamErrorBody(failure));
    co_await client.writeReply(std::move(reply));
    auto record = accounting.record(Kind::failureBeforeHead, startedAt, report);
    co_await recordExchange(config, exchange.attribution, std::move(record), services);
}

}  // namespace corvane
