#include "core/engine/chat_relays.hpp"

// GCC 12 reports Asio's coroutine frame allocator as a new/delete mismatch; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/agent_stream_trace.hpp"
#include "core/engine/json_body.hpp"
#include "core/engine/proxy_error_response.hpp"
#include "core/engine/sse_framing.hpp"
#include "core/format/text.hpp"
#include "core/records/session_stats.hpp"
#include "core/translation/provider_response_normalization.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace corvane {

namespace asio = boost::asio;

namespace {

UpstreamRequest upstreamRequest(const ChatExchange& exchange) {
    UpstreamRequest request;
    request.path = "/chat/completions";
    request.method = exchange.method;
    request.headers = exchange.headers;
    request.body = exchange.body;
    return request;
}

// Counts the record and appends its journal line; resumes once the line is written.
asio::awaitable<void> recordExchange(const ChatExchange& exchange, RequestRecord record, RelayServices& services) {
    auto stats = exchange.config->sessionStats;
    if (!stats) co_return;
    co_await recordInJournal(std::move(stats), std::move(record), exchange.attribution, services);
}

asio::awaitable<void> logExchange(const ChatExchange& exchange, InputOutputLogEntry entry, RelayServices& services) {
    auto recorder = exchange.config->inputOutputLogger();
    if (!recorder) co_return;
    auto attribution = exchange.attribution;
    auto saved = std::make_shared<const InputOutputLogEntry>(std::move(entry));
    std::function<void()> job = [recorder, attribution, saved] { recorder->record(*saved, attribution); };
    co_await offLoop(std::move(job), services);
}

std::optional<std::string> rawBodyOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamClient::UpstreamError& upstream) {
        if (upstream.kind() == UpstreamClient::UpstreamError::Kind::httpError) return upstream.body();
    } catch (...) {
    }
    return std::nullopt;
}

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return {};
}

// The reply of a failure before anything reached the client: the provider's own
// error body when it answered with one, else the proxy's sentence.
HttpReply failureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                       const std::optional<std::string>& rawBody) {
    std::optional<std::string> rawText;
    if (rawBody) rawText = text::repairUtf8(*rawBody);
    int status = report.clientStatus();
    if (report.failure.httpStatus && rawText && !rawText->empty()) return jsonReply(status, *rawText);
    return jsonReply(status,
                     ProxyErrorResponse::openAI(clientMessage(config, report, rawText), "server_error", std::nullopt));
}

}  // namespace

asio::awaitable<void> relayBufferedCompletions(const ChatExchange& exchange, RequestTask& task,
                                               ReplyChannel& client, RelayServices& services) {
    const auto& config = *exchange.config;
    auto startedAt = dates::now();
    auto request = upstreamRequest(exchange);
    auto endpoint = UpstreamClient::endpoint(config);
    auto result = co_await forwardUpstream(std::move(request), std::move(endpoint), task, services);
    if (task.cancelled) co_return;

    if (!result.response) {
        auto report = UpstreamFailureClassifier::classify(result.error);
        auto reply = failureReply(config, report, std::nullopt);
        co_await client.writeReply(std::move(reply));
        auto record = BufferedChatRecords::failure(exchange, startedAt, report.failure);
        co_await recordExchange(exchange, std::move(record), services);
        co_return;
    }

    auto& response = *result.response;
    auto normalized = AnthropicTranslator::normalizeOpenAICompatibleResponse(response.statusCode, response.body,
                                                                             config.upstreamProvider);
    bool success = normalized.statusCode >= 200 && normalized.statusCode <= 299;
    if (success) {
        std::optional<std::vector<TutorServerToolReceipt>> receipts;
        if (exchange.tracksTutor) {
            TutorResponseAccounting accounting;
            if (auto object = jsonbody::parseObject(normalized.data)) accounting.observe(*object);
            receipts = accounting.receipts();
        }
        auto record = BufferedChatRecords::success(exchange, startedAt, normalized.data, receipts);
        co_await recordExchange(exchange, std::move(record), services);
    } else {
        auto report = UpstreamFailureClassifier::classify(normalized.statusCode, text::repairUtf8(normalized.data));
        auto record = BufferedChatRecords::failure(exchange, startedAt, report.failure);
        co_await recordExchange(exchange, std::move(record), services);
    }

    InputOutputLogEntry entry;
    entry.path = exchange.path;
    auto responseModel = modelFromResponse(normalized.data);
    entry.model = responseModel ? responseModel : exchange.requestModel;
    entry.provider = std::string(config.upstreamProvider.rawValue());
    entry.wasStreaming = false;
    entry.statusCode = normalized.statusCode;
    entry.startedAt = startedAt;
    entry.inputBody = exchange.originalBody;
    entry.outputBody = normalized.data;
    co_await logExchange(exchange, std::move(entry), services);

    auto reply = relayedReply(normalized.statusCode, std::move(normalized.data), response.headers);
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
    auto startedAt = dates::now();
    bool captureEnabled = config.inputOutputLogger() != nullptr;
    StreamingChatAccounting accounting(exchange, captureEnabled);
    auto trace = AgentStreamTrace::make(AgentStreamTrace::Engine::cli, exchange.attribution, config.port);
    auto event = [&](std::string_view name) {
        if (trace) trace->record(name);
    };
    event("stream_started");

    auto stream = services.transport.forwardStreaming(upstreamRequest(exchange), UpstreamClient::endpoint(config));
    // (Coroutines here build every argument as a named local first: GCC 12 mishandles
    // temporaries that live across a co_await.)
    auto* raw = stream.get();
    task.cancelUpstream = [raw] { raw->cancel(); };
    if (task.cancelled) raw->cancel();

    bool headWritten = false;
    std::optional<std::chrono::steady_clock::time_point> activityMark;
    std::exception_ptr failure;
    bool clientGone = false;

    for (bool finished = false; !finished;) {
        auto chunk = co_await readUpstreamLines(*stream, services);
        for (const auto& element : chunk.lines) {
            if (task.cancelled) break;
            auto now = std::chrono::steady_clock::now();
            if (!activityMark || now - *activityMark >= traceActivitySpacing) {
                event(headWritten ? "stream_activity" : "stream_first_activity");
                activityMark = now;
            }
            auto stepA = accounting.lineStepA(element);
            if (stepA.becameComplete) event("stream_terminal");
            auto frame = accounting.lineStepB(stepA.line);
            if (!headWritten) {
                headWritten = true;
                if (!co_await client.writeStreamHead()) clientGone = true;
            }
            if (!clientGone && !co_await client.writeFrame(std::move(frame))) clientGone = true;
            if (clientGone) {
                // The connection notices the departure and cancels the task.
                task.cancel();
                break;
            }
        }
        if (task.cancelled) break;
        if (chunk.finished) {
            finished = true;
            failure = chunk.error;
        }
    }
    task.cancelUpstream = nullptr;

    if (task.cancelled) {
        event("stream_cancelled");
        co_return;
    }

    if (!failure) {
        if (!headWritten) {
            event("stream_empty");
            auto reply = errorReply(502, "Upstream returned empty stream");
            co_await client.writeReply(std::move(reply));
            co_return;
        }
        auto outcome = accounting.completion().outcomeAtEndOfStream();
        event(std::string("stream_") + std::string(streamOutcomeText(outcome)));
        if (accounting.completion().needsInterruptionEvent()) {
            auto interruption =
                StreamErrorEvent::openAIChat(StreamErrorEvent::interruptedMessage, StreamErrorEvent::interruptedCode);
            accounting.captureOwnEvent(interruption);
            co_await client.writeFrame(std::move(interruption));
        }
        auto record = accounting.record(Kind::normalEnd, startedAt);
        co_await recordExchange(exchange, std::move(record), services);
        auto entry = accounting.logEntry(Kind::normalEnd, startedAt);
        co_await logExchange(exchange, std::move(entry), services);
        co_await client.endStream();
        co_return;
    }

    auto report = UpstreamFailureClassifier::classify(failure);
    event(accounting.completion().isComplete() ? "stream_completed" : AgentStreamTrace::failureEvent(failure));
    if (headWritten) {
        if (!accounting.completion().isComplete() && !accounting.completion().sawUpstreamError()) {
            auto failureEvent = StreamErrorEvent::openAIChat(
                StreamErrorEvent::upstreamFailureMessage(errorText(failure)), StreamErrorEvent::upstreamFailureCode);
            accounting.captureOwnEvent(failureEvent);
            co_await client.writeFrame(std::move(failureEvent));
        }
        auto record = accounting.record(Kind::failureAfterHead, startedAt, report);
        co_await recordExchange(exchange, std::move(record), services);
        auto entry = accounting.logEntry(Kind::failureAfterHead, startedAt);
        co_await logExchange(exchange, std::move(entry), services);
        co_await client.endStream();
        co_return;
    }
    auto reply = failureReply(config, report, rawBodyOf(failure));
    co_await client.writeReply(std::move(reply));
    auto record = accounting.record(Kind::failureBeforeHead, startedAt, report);
    co_await recordExchange(exchange, std::move(record), services);
}

}  // namespace corvane
