/*
 * Relays a passthrough Anthropic Messages exchange upstream and back, in a buffered form and a
 * streaming form. Both send the prepared body through the upstream client and hand cancelled tasks
 * to recordIfCut. When no answer comes, or a stream fails before any output, they reply with a
 * passthrough failure and record the classified failure. The buffered form validates the answer,
 * then logs, records and replies. The streaming form repairs, tallies and forwards line batches,
 * then either logs, records and ends the stream, or sends an error event once output has begun.
 */
#include "core/engine/anthropic_passthrough_relay.hpp"

// GCC 12 reports Asio's coroutine frame allocator as a new/delete mismatch; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/anthropic_records.hpp"
#include "core/engine/exchange_records.hpp"
#include "core/format/body_document.hpp"
#include "core/format/parse_cache.hpp"
#include "core/engine/sse_framing.hpp"
#include "core/engine/streamed_output_capture.hpp"
#include "core/engine/usage_readers.hpp"
#include "core/format/text.hpp"
#include "core/translation/passthrough_validation.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Uses the exchange's prepared headers, body and stream flag unchanged, on the Anthropic messages
// path.
UpstreamRequest messagesRequest(const AnthropicExchange& exchange) {
    return UpstreamRequest{anthropicMessagesPath, "POST", exchange.headers, exchange.body, exchange.upstreamStream};
}

// Strips CR and LF from both ends only; breaks inside the line remain, so "\r\ndata: x\r\n"
// becomes "data: x".
std::string_view withoutLineBreaks(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.remove_prefix(1);
    return line;
}

}  // namespace

asio::awaitable<void> relayPassthroughBuffered(const AnthropicExchange& exchange, RequestTask& task,
                                               ReplyChannel& client, RelayServices& services) {
    const auto& config = *exchange.config;
    const auto startedAt = ExchangeStart::now();
    const auto& requestedModel = exchange.requestModel;
    auto request = messagesRequest(exchange);
    auto endpoint = UpstreamClient::endpoint(config);
    auto result = co_await forwardUpstream(std::move(request), std::move(endpoint), task, services);
    // A cancelled task writes no reply and only passes record and log builders to recordIfCut.
    if (task.cancelled) {
        co_await recordIfCut(
            task, config, exchange.attribution,
            [&] { return baseAnthropicRecord(exchange, startedAt, false, requestedModel); },
            [&] {
                return cutLogEntry(config, anthropicMessagesPath, requestedModel, false, startedAt,
                                   exchange.originalBody, nullptr);
            },
            services);
        co_return;
    }

    // With no response at all, the classified failure is sent to the client first and then
    // recorded, with no sessionStats check here.
    if (!result.response) {
        auto report = UpstreamFailureClassifier::classify(result.error);
        auto reply = passthroughFailureReply(config, report, upstreamErrorBody(result.error));
        co_await client.writeReply(std::move(reply));
        auto record = baseAnthropicRecord(exchange, startedAt, false, requestedModel);
        record.upstreamFailure = report.failure;
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_return;
    }

    // The one parse of the answer: its repairs, the record and the log read it.
    BodyDocument answer(std::move(result.response->body));
    int statusCode = result.response->statusCode;
    std::optional<std::string> replacement;
    // A replacement from validation overrides both status and body; its data is then the text that
    // is checked and sent.
    if (auto replaced = AnthropicTranslator::validateAnthropicPassthroughResponse(answer, config.upstreamProvider)) {
        statusCode = replaced->statusCode;
        replacement = std::move(replaced->data);
    }
    const std::string& data = replacement ? *replacement : answer.text();
    // Invalid UTF-8 gets a 502, and nothing is logged or recorded.
    if (!text::isValidUtf8(data)) {
        auto reply = errorReply(502, "Failed to decode passthrough response");
        co_await client.writeReply(std::move(reply));
        co_return;
    }
    // Usage and the response model are read only when the answer was not replaced and parsed as an
    // object.
    const boost::json::object* answerObject = !replacement && answer.isObject() ? &answer.viewObject() : nullptr;
    auto responseModel = answerObject ? modelFromResponse(*answerObject) : std::nullopt;
    std::optional<RequestRecord> record;
    if (config.sessionStats) {
        // Any 2xx counts as success. A 201 records the response model and usage; a 404 records the
        // requested model and a classified failure.
        bool success = statusCode >= 200 && statusCode <= 299;
        if (success) {
            record = baseAnthropicRecord(exchange, startedAt, false, responseModel ? responseModel : requestedModel);
            if (answerObject) {
                if (auto usage = usageTokens(*answerObject)) addUsage(*record, *usage, config);
            }
        } else {
            auto report = UpstreamFailureClassifier::classify(statusCode, data);
            record = baseAnthropicRecord(exchange, startedAt, false, requestedModel);
            record->upstreamFailure = report.failure;
        }
    }

    // Taken only after the record is built, because answerObject points into answer.
    std::string body = replacement ? std::move(*replacement) : std::move(answer).take();
    co_await logExchange(
        config, exchange.attribution,
        [&] {
            return bufferedLogEntry(config, anthropicMessagesPath, responseModel ? responseModel : requestedModel,
                                    statusCode, startedAt, exchange.originalBody, body);
        },
        services);
    // Logging comes before recording, and the client reply comes last.
    if (record) co_await recordExchange(config, exchange.attribution, std::move(*record), services);

    auto reply = jsonReply(statusCode, std::move(body));
    co_await client.writeReply(std::move(reply));
}

asio::awaitable<void> relayPassthroughStreaming(const AnthropicExchange& exchange, RequestTask& task,
                                                ReplyChannel& client, RelayServices& services) {
    const auto& config = *exchange.config;
    const auto startedAt = ExchangeStart::now();
    StreamUsageTally tally;
    // Starts as the request model, or the preferred model when the body named none.
    tally.model = exchange.requestModel.value_or(config.preferredAnthropicUpstreamModel);
    // Output is captured only when an input/output logger exists.
    StreamedOutputCapture capture(config.inputOutputLogger() != nullptr, StreamedOutputCapture::defaultCapBytes);

    UpstreamLines lines(messagesRequest(exchange), UpstreamClient::endpoint(config), task, services);
    ClientStream out(client, task);
    ObjectParseCache lineParse;  // each line parsed once for its repairs, usage and cost
    // Only lines from a provider for which isMiniMax holds pass through the streaming repair.
    const bool repaired = config.upstreamProvider.isMiniMax();
    while (auto element = co_await lines.next()) {
        // Lines that arrived together leave in one write.
        std::string frames;
        // lines.ready() yields lines already buffered without waiting; the inner loop ends when it
        // yields none.
        for (auto next = std::move(element); next; next = lines.ready()) {
            std::string_view line = withoutLineBreaks(*next);
            std::string rewritten;
            if (repaired) {
                rewritten = AnthropicTranslator::validateAnthropicPassthroughStreamingLine(line, config.upstreamProvider,
                                                                                          &lineParse);
                line = rewritten;
            }
            tally.observe(line, &lineParse);
            // Capture receives only this line's framed bytes, taken from where its frame starts.
            std::size_t start = frames.size();
            SSEFraming::appendTerminated(frames, line);
            capture.append(std::string_view(frames).substr(start));
        }
        // A failed client write ends the loop, and the upstream lines are closed right after.
        if (!co_await out.write(std::move(frames))) break;
    }
    lines.close();
    if (task.cancelled) {
        co_await recordIfCut(
            task, config, exchange.attribution,
            [&] {
                auto record = baseAnthropicRecord(exchange, startedAt, true, tally.model);
                addUsage(record, tally.usage, config);
                return record;
            },
            [&] {
                return cutLogEntry(config, anthropicMessagesPath, tally.model, true, startedAt, exchange.originalBody,
                                   out.headWritten() ? &capture : nullptr);
            },
            services);
        co_return;
    }
    auto failure = lines.failure();

    if (!failure) {
        if (!out.headWritten()) {
            // Nothing came: an empty answer, not counted.
            HttpReply empty{200, {{"Content-Length", "0"}}, {}};
            co_await client.writeReply(std::move(empty));
            co_return;
        }
        co_await logExchange(
            config, exchange.attribution,
            [&] {
                return streamedLogEntry(config, anthropicMessagesPath, tally.model, startedAt, exchange.originalBody,
                                        capture);
            },
            services);
        // The record is written only with sessionStats on, and after the log.
        if (config.sessionStats) {
            auto record = baseAnthropicRecord(exchange, startedAt, true, tally.model);
            addUsage(record, tally.usage, config);
            co_await recordExchange(config, exchange.attribution, std::move(record), services);
        }
        co_await client.endStream();
        co_return;
    }

    auto report = UpstreamFailureClassifier::classify(failure);
    // Before any output the client can still get a proper error reply; after it, the failure can
    // only travel as an error event inside the stream.
    if (!out.headWritten()) {
        auto reply = passthroughFailureReply(config, report, upstreamErrorBody(failure));
        co_await client.writeReply(std::move(reply));
        auto record = baseAnthropicRecord(exchange, startedAt, true, tally.model);
        record.upstreamFailure = report.failure;
        co_await recordExchange(config, exchange.attribution, std::move(record), services);
        co_return;
    }
    auto event = StreamErrorEvent::anthropic(StreamErrorEvent::upstreamFailureMessage(upstreamErrorText(failure)));
    co_await client.writeFrame(std::move(event));
    auto record = baseAnthropicRecord(exchange, startedAt, true, tally.model);
    record.upstreamFailure = report.failure;
    // Marks the stream as ended by an upstream error, which a clean stream's record does not
    // carry.
    record.streamOutcome = std::string(streamOutcomeText(StreamOutcome::upstreamError));
    co_await recordExchange(config, exchange.attribution, std::move(record), services);
    co_await client.endStream();
}

}  // namespace corvane
