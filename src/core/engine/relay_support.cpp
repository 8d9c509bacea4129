/*
 * Bridges connection coroutines to the upstream client and to work on other threads. Each
 * callback-based operation (a buffered forward, a read of streamed lines, a side-work job, an
 * asynchronous journal write) goes through completeOnExecutor, which resumes the coroutine on its
 * own executor. RequestTask is the shared cancellation point: forwardUpstream and UpstreamLines
 * install cancelUpstream while an exchange is live and clear it afterwards. ClientStream cancels
 * the task when a write to the client fails. The last helpers turn upstream failures into text,
 * bodies or replies.
 */
#include "core/engine/relay_support.hpp"

#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/records/session_stats.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

// Both entries pass straight through to UpstreamClient; tests replace this transport through
// ProxyServer.
UpstreamTransport UpstreamTransport::client() {
    UpstreamTransport transport;
    transport.forward = [](UpstreamRequest request, const UpstreamEndpoint& endpoint,
                           std::function<void(UpstreamClient::ForwardResult)> done) {
        return UpstreamClient::forward(std::move(request), endpoint, std::move(done));
    };
    transport.forwardStreaming = [](UpstreamRequest request, const UpstreamEndpoint& endpoint) {
        return UpstreamClient::forwardStreaming(std::move(request), endpoint);
    };
    return transport;
}

namespace {

// Wraps a one-shot completion from a foreign thread so that it resumes the coroutine
// on its own executor, holding that executor's event loop alive until then.
// (Lambdas here capture by reference or plain copies of locals: GCC 12 mis-moves
// coroutine parameters in init-captures.)
template <typename Value, typename Start>
asio::awaitable<Value> completeOnExecutor(Start start, std::shared_ptr<void> keepAlive) {
    // The executor is read before initiation so that the completion is posted back to where the
    // coroutine runs, whatever thread invokes the callback.
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
        [&executor, &keepAlive, &start](auto handler) {
            using Handler = decltype(handler);
            // The awaitable's handler cannot be copied, and std::function requires a copyable
            // callback, so the handler is held through a shared pointer.
            auto shared = std::make_shared<Handler>(std::move(handler));
            // This guard keeps the io_context from running out of work while the foreign operation
            // is pending. It is reset only after the handler has run on the executor, and
            // keepAlive also holds the loop until then.
            auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor);
            start([shared, work, executor, keepAlive](Value value) mutable {
                asio::post(executor, [shared, work, keepAlive, value = std::move(value)]() mutable {
                    (*shared)(std::move(value));
                    work->reset();
                });
            });
        },
        asio::use_awaitable);
}

asio::awaitable<UpstreamClient::LineStream::Chunk> readUpstreamLines(UpstreamClient::LineStream& stream,
                                                                     RelayServices& services) {
    co_return co_await completeOnExecutor<UpstreamClient::LineStream::Chunk>(
        [&](std::function<void(UpstreamClient::LineStream::Chunk)> done) { stream.read(std::move(done)); },
        services.loopKeepAlive);
}

}  // namespace

asio::awaitable<UpstreamClient::ForwardResult> forwardUpstream(UpstreamRequest request, UpstreamEndpoint endpoint,
                                                               RequestTask& task, RelayServices& services) {
    // The exchange lives in this frame until the coroutine ends, so the raw pointer in
    // cancelUpstream stays valid until it is cleared below. The initiation runs at once, which
    // keeps the by-reference captures valid.
    std::unique_ptr<UpstreamClient::Exchange> exchange;
    auto result = co_await completeOnExecutor<UpstreamClient::ForwardResult>(
        [&](std::function<void(UpstreamClient::ForwardResult)> done) {
            exchange = services.transport.forward(std::move(request), endpoint, std::move(done));
            auto* raw = exchange.get();
            task.cancelUpstream = [raw] { raw->cancel(); };
            // A task cancelled before the exchange existed had no cancelUpstream to call, so the
            // cancel is applied here.
            if (task.cancelled) raw->cancel();
        },
        services.loopKeepAlive);
    // Cleared before the frame, and with it the exchange, goes away, so a later cancel never
    // reaches a destroyed exchange.
    task.cancelUpstream = nullptr;
    co_return result;
}


// The first frame goes through startStream and later frames through writeFrame. After one failed
// delivery, every later call returns false without touching the client.
asio::awaitable<bool> ClientStream::write(std::string frame) {
    if (gone_) co_return false;
    bool delivered;
    if (!headWritten_) {
        headWritten_ = true;
        delivered = co_await client_.startStream(std::move(frame));
    } else {
        delivered = co_await client_.writeFrame(std::move(frame));
    }
    if (!delivered) {
        // The connection notices the departure and cancels the task.
        gone_ = true;
        task_.cancel();
    }
    co_return delivered;
}

// The streaming exchange begins here in the constructor and gets the same cancel wiring as
// forwardUpstream; close() removes that wiring before releasing the stream.
UpstreamLines::UpstreamLines(UpstreamRequest request, const UpstreamEndpoint& endpoint, RequestTask& task,
                             RelayServices& services)
    : stream_(services.transport.forwardStreaming(std::move(request), endpoint)), task_(task), services_(services) {
    auto* raw = stream_.get();
    task_.cancelUpstream = [raw] { raw->cancel(); };
    if (task_.cancelled) raw->cancel();
}

// Buffered lines are served first, then another chunk is read, looping past chunks that carry no
// lines. The lines of a finishing chunk are still served before the end is reported, and failure_
// keeps that chunk's error. Cancellation or close ends the sequence at once, even with lines left.
asio::awaitable<std::optional<std::string>> UpstreamLines::next() {
    for (;;) {
        if (task_.cancelled || !stream_) co_return std::nullopt;
        if (nextLine_ < lines_.size()) co_return std::move(lines_[nextLine_++]);
        if (finished_) co_return std::nullopt;
        auto chunk = co_await readUpstreamLines(*stream_, services_);
        lines_ = std::move(chunk.lines);
        nextLine_ = 0;
        if (chunk.finished) {
            finished_ = true;
            failure_ = chunk.error;
        }
    }
}

// Returns only a line that is already buffered, without waiting; no value here does not mean the
// stream has ended.
std::optional<std::string> UpstreamLines::ready() {
    if (task_.cancelled || !stream_ || nextLine_ >= lines_.size()) return std::nullopt;
    return std::move(lines_[nextLine_++]);
}

void UpstreamLines::close() {
    if (!stream_) return;
    // Cleared first, so cancelUpstream never calls into a stream that has been released.
    task_.cancelUpstream = nullptr;
    stream_.reset();
}

// Runs work on the side-work executor and resumes on the loop once it ends. Exceptions are
// swallowed, so the completion always fires.
asio::awaitable<void> offLoop(std::function<void()> work, RelayServices& services) {
    auto job = std::make_shared<std::function<void()>>(std::move(work));
    auto start = [&services, job](std::function<void(bool)> done) {
        asio::post(services.sideWork, [job, done] {
            try {
                (*job)();
            } catch (...) {
                // Side work (journal, log) never fails the request.
            }
            done(true);
        });
    };
    co_await completeOnExecutor<bool>(std::move(start), services.loopKeepAlive);
}

asio::awaitable<void> recordExchange(const ProxyConfiguration& config, std::optional<RequestAttribution> attribution,
                                     RequestRecord record, RelayServices& services) {
    auto stats = config.sessionStats;
    if (!stats) co_return;
    // A free journal is written at once; a busy one through its writer and back.
    if (stats->recordNow(record, attribution)) co_return;
    auto start = [&](std::function<void(bool)> done) {
        stats->recordAsync(std::move(record), std::move(attribution), [done] { done(true); });
    };
    co_await completeOnExecutor<bool>(std::move(start), services.loopKeepAlive);
}

asio::awaitable<void> logExchange(const ProxyConfiguration& config, std::optional<RequestAttribution> attribution,
                                  std::function<InputOutputLogEntry()> makeEntry, RelayServices& services) {
    auto recorder = config.inputOutputLogger();
    if (!recorder) co_return;
    auto who = attribution;
    // The entry is built once, here on the loop thread; only the write runs off the loop, sharing
    // the entry read-only.
    auto saved = std::make_shared<const InputOutputLogEntry>(makeEntry());
    std::function<void()> job = [recorder, who, saved] { recorder->record(*saved, who); };
    co_await offLoop(std::move(job), services);
}

asio::awaitable<void> recordIfCut(const RequestTask& task, const ProxyConfiguration& config,
                                  const std::optional<RequestAttribution>& attribution,
                                  std::function<RequestRecord()> makeRecord,
                                  std::function<InputOutputLogEntry()> makeEntry, RelayServices& services) {
    // Only cut tasks are recorded. The log entry carries the interrupted outcome as the enum
    // value, and the journal record carries it as text.
    if (!task.cut) co_return;
    const auto cutShort = std::string(streamOutcomeText(StreamOutcome::interrupted));
    co_await logExchange(
        config, attribution,
        [&] {
            auto entry = makeEntry();
            entry.streamOutcome = StreamOutcome::interrupted;
            return entry;
        },
        services);
    // The log entry is written even without session stats; checking here avoids building a record
    // that would not be used.
    if (!config.sessionStats) co_return;
    auto record = makeRecord();
    record.streamOutcome = cutShort;
    co_await recordExchange(config, attribution, std::move(record), services);
}

// Only an httpError carries a provider body, returned with its UTF-8 repaired. Every other failure
// yields no value.
std::optional<std::string> upstreamErrorBody(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamClient::UpstreamError& upstream) {
        if (upstream.kind() == UpstreamClient::UpstreamError::Kind::httpError) return text::repairUtf8(upstream.body());
    } catch (...) {
    }
    return std::nullopt;
}

// An exception not derived from std::exception yields an empty string.
std::string upstreamErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return errorText(failure);
    } catch (...) {
    }
    return {};
}

std::optional<HttpReply> providerFailureReply(const UpstreamFailureReport& report,
                                              const std::optional<std::string>& rawBody) {
    // The provider's own body is relayed, under the client status from the report, only when the
    // failure has an HTTP status and a non-empty body. Otherwise no reply is returned.
    if (report.failure.httpStatus && rawBody && !rawBody->empty()) return jsonReply(report.clientStatus(), *rawBody);
    return std::nullopt;
}

}  // namespace corvane
