#include "core/engine/http_connection.hpp"

// GCC 12 reports Asio's coroutine frame allocator as a new/delete mismatch; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/anthropic_dispatcher.hpp"
#include "core/engine/anthropic_passthrough_relay.hpp"
#include "core/engine/anthropic_translated_relay.hpp"
#include "core/engine/chat_relays.hpp"
#include "core/engine/chat_entry.hpp"
#include "core/engine/request_routes.hpp"
#include "core/format/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace corvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string reasonPhrase(int status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason.empty() || reason == "<unknown-status>") return "Unknown";
    return std::string(reason);
}

bool onlyLineBreaks(std::string_view bytes) {
    return bytes.find_first_not_of("\r\n") == std::string_view::npos;
}

// A request the codec cannot read (not a clean close or a cut-off message).
bool isMalformedRequest(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category() &&
           error != http::error::end_of_stream &&
           error != http::error::partial_message;
}

HttpReply tooLargeReply(const ProxyConfiguration& config) {
    return errorReply(413, "Request body exceeds maximum size of " + std::to_string(config.maxRequestBodyBytes) +
                               " bytes");
}

const std::string lastChunk = "0\r\n\r\n";

const std::string malformedRequestReply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::string continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The most read at once while waiting for a next request.
constexpr std::size_t requestStartReadBytes = 16 * 1024;
// Bodies with more than this left to come are read in parts of at most largeBodyPartBytes.
constexpr std::uint64_t largeBodyReadBytes = 64 * 1024;
constexpr std::uint64_t largeBodyPartBytes = 1024 * 1024;

bool expectsContinue(const HeaderFields& headers) {
    for (const auto& [name, value] : headers) {
        if (text::equalsIgnoringAsciiCase(name, "Expect") &&
            text::equalsIgnoringAsciiCase(text::trimmed(value), "100-continue"))
            return true;
    }
    return false;
}

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, std::shared_ptr<EventLoop> loop,
                               std::shared_ptr<ServerContext> server)
    : socket_(std::move(socket)), loop_(std::move(loop)), server_(std::move(server)),
      deadline_(socket_.get_executor()) {
    ++server_->openConnections;
}

HttpConnection::~HttpConnection() { --server_->openConnections; }

void HttpConnection::shutdown() {
    if (task_) task_->cancel();
    closeNow();
}

std::optional<std::chrono::steady_clock::time_point> HttpConnection::idleSince() const { return idleSince_; }

std::optional<std::chrono::steady_clock::time_point> HttpConnection::reclaimableSince() const {
    return idleSince_ ? idleSince_ : lingeringSince_;
}

bool HttpConnection::requestBytesWaiting() {
    boost::system::error_code error;
    return buffer_.size() > 0 || (socket_.available(error) > 0 && !error);
}

void HttpConnection::drain() {
    if (awaitingResponse_) closeAfterResponse_ = true;
    // Bytes already here are a request the client sent before the stop: it is answered.
    if (idleSince_ && !requestBytesWaiting()) shutdown();
}

void HttpConnection::cut() {
    if (task_ && !task_->awaitsUpstream()) {
        // Only its record and its last bytes are left: cutting now would lose an answer its
        // record already calls complete.
        closeAfterResponse_ = true;
        return;
    }
    if (task_) task_->cut = true;
    shutdown();
}

void HttpConnection::armDeadline(std::chrono::milliseconds limit) {
    armDeadlineAt(std::chrono::steady_clock::now() + limit);
}

std::chrono::steady_clock::time_point HttpConnection::bodyDeadline(std::chrono::steady_clock::time_point now) const {
    const auto stall = now + server_->limits.bodyStall;
    return bodyEnds_ ? std::min(stall, *bodyEnds_) : stall;
}

void HttpConnection::armDeadlineAt(std::chrono::steady_clock::time_point at) {
    deadlineAt_ = at;
    if (deadlineWakes_ && *deadlineWakes_ <= at) return;  // that wait looks again when it ends
    startDeadlineWait(at);
}

void HttpConnection::disarmDeadline() { deadlineAt_.reset(); }

void HttpConnection::setBodyLowWater(int bytes) {
    if (bytes == bodyLowWater_) return;
    bodyLowWater_ = bytes;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

void HttpConnection::startDeadlineWait(std::chrono::steady_clock::time_point at) {
    const auto generation = ++deadlineGeneration_;
    deadlineWakes_ = at;
    deadline_.expires_at(at);  // a wait still pending ends as cancelled, its generation passed
    deadline_.async_wait([weak = weak_from_this(), generation](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || self->deadlineGeneration_ != generation) return;
        self->deadlineWakes_.reset();
        if (!error) self->deadlineWaitEnded();
    });
}

void HttpConnection::deadlineWaitEnded() {
    if (!deadlineAt_ || closing_) return;  // disarmed: the next arm starts a wait
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadlineAt_) {
        // Waiting for a large body's next megabyte: bytes that came meanwhile are progress.
        if (bodyLowWater_ > 1 && (!bodyEnds_ || now < *bodyEnds_)) {
            int queued = 0;
            if (::ioctl(socket_.native_handle(), FIONREAD, &queued) == 0 && queued > bodyQueuedSeen_) {
                bodyQueuedSeen_ = queued;
                deadlineAt_ = bodyDeadline(now);
                startDeadlineWait(*deadlineAt_);
                return;
            }
        }
        closeNow();
        return;
    }
    startDeadlineWait(*deadlineAt_);
}

awaitable<bool> HttpConnection::awaitRequestStart() {
    if (buffer_.size() > 0) co_return true;
    if (loop_->draining && !requestBytesWaiting()) co_return false;
    idleSince_ = std::chrono::steady_clock::now();
    armDeadline(server_->limits.idle);
    auto [error, count] = co_await socket_.async_read_some(buffer_.prepare(requestStartReadBytes), tupleAwaitable);
    idleSince_.reset();
    if (error || count == 0) {
        disarmDeadline();
        co_return false;
    }
    buffer_.commit(count);
    co_return true;
}

void HttpConnection::closeNow() {
    closing_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

awaitable<void> HttpConnection::run(std::shared_ptr<HttpConnection> self) {
    self->loop_->connections[self.get()] = self;
    boost::system::error_code ignored;
    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The client watcher reads without waiting: a read finding nothing must not block the loop.
    self->socket_.non_blocking(true, ignored);
    while (!self->closing_ && !self->clientGone_) {
        if (!co_await self->serveOne()) break;
    }
    // Bytes of an unread request still coming would turn the close into a reset, which can
    // take the answer with it.
    if (self->lingerAtClose_ && !self->clientGone_) co_await self->lingeringClose();
    self->closeNow();
    self->loop_->connections.erase(self.get());
}

awaitable<bool> HttpConnection::serveOne() {
    const auto& config = *server_->config;
    const auto& limits = server_->limits;
    if (!co_await awaitRequestStart()) co_return false;
    // From its first byte, the head has a limit of its own; the body must keep moving.
    armDeadline(limits.head);
    http::request_parser<http::empty_body> headParser;
    headParser.header_limit(maxRequestHeadBytes);
    headParser.body_limit(boost::none);
    auto [headError, headBytes] = co_await http::async_read_header(socket_, buffer_, headParser, tupleAwaitable);
    (void)headBytes;
    disarmDeadline();
    if (headError) {
        if (isMalformedRequest(headError)) {
            co_await writeBytes(malformedRequestReply);
            co_await lingeringClose();
        }
        co_return false;
    }

    const auto& head = headParser.get();
    awaitingResponse_ = true;
    closeAfterResponse_ = !head.keep_alive() || loop_->draining;
    chunkedStream_ = head.version() >= 11;
    const bool http11 = head.version() >= 11;
    std::string method(head.method_string());
    std::string target(head.target());
    HeaderFields headers;
    for (const auto& field : head) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    if (declaredContentLengthExceedsLimit(headers, config.maxRequestBodyBytes)) {
        auto reply = tooLargeReply(config);
        co_await writeReply(std::move(reply));
        co_await lingeringClose();
        co_return false;
    }
    // Host, origin and the client key are the head's: a request refused for them is answered
    // before any of its body is read, and a body still to come is never read.
    auto routed = routeRequest(method, target, headers, config);
    if (std::holds_alternative<HttpReply>(routed) && !headParser.is_done()) {
        closeAfterResponse_ = true;
        co_await writeReply(std::move(std::get<HttpReply>(routed)));
        co_await lingeringClose();
        co_return false;
    }

    http::request_parser<http::string_body> bodyParser(std::move(headParser));
    bodyParser.body_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(config.maxRequestBodyBytes, 0)));
    bodyParser.eager(true);
    boost::system::error_code bodyError;
    // The bytes the parser took: the body's progress, whatever its framing.
    const auto parseBuffered = [&] {
        std::size_t parsed = 0;
        while (!bodyParser.is_done() && buffer_.size() > 0) {
            const auto used = bodyParser.put(buffer_.data(), bodyError);
            buffer_.consume(used);
            parsed += used;
            if (bodyError == http::error::need_more) bodyError = {};
            if (bodyError || used == 0) break;
        }
        return parsed;
    };
    // A small body usually came with its head: parsing what is here saves a turn of the loop.
    parseBuffered();
    if (!bodyError && !bodyParser.is_done() && http11 && expectsContinue(headers)) {
        // The client waits for this before it sends the body (or for a while without it).
        if (!co_await writeBytes(continueReply)) co_return false;
    }
    bodyEnds_ = std::chrono::steady_clock::now() + limits.body;
    armDeadlineAt(bodyDeadline(std::chrono::steady_clock::now()));
    // One read for every framing: Beast's own read of a chunked body returns only once a read
    // ends on a chunk's edge, so a body that keeps moving in small chunks would look stalled.
    while (!bodyError && !bodyParser.is_done()) {
        const auto remaining = bodyParser.content_length_remaining();
        const bool large = remaining && *remaining > largeBodyReadBytes;
        // A large body arrives in pieces of a few kilobytes; waking for each costs more than
        // the bytes. The socket reports it readable once a megabyte (or the rest) is there.
        const auto part = large ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, largeBodyPartBytes))
                                : static_cast<std::size_t>(largeBodyReadBytes);
        setBodyLowWater(large ? static_cast<int>(part) : 1);
        auto [readError, count] = co_await socket_.async_read_some(buffer_.prepare(part), tupleAwaitable);
        bodyQueuedSeen_ = 0;
        if (readError == asio::error::eof) {
            bodyParser.put_eof(bodyError);
        } else if (readError) {
            bodyError = readError;
        } else {
            buffer_.commit(count);
            if (parseBuffered() > 0) armDeadlineAt(bodyDeadline(std::chrono::steady_clock::now()));
        }
    }
    setBodyLowWater(1);
    disarmDeadline();
    bodyEnds_.reset();
    if (bodyError == http::error::body_limit) {
        // Whatever the refused body grew to goes back to the system.
        server_->heapTrimmer.request(server_->sideWork);
        auto reply = tooLargeReply(config);
        co_await writeReply(std::move(reply));
        co_await lingeringClose();
        co_return false;
    }
    if (bodyError) {
        if (isMalformedRequest(bodyError)) {
            co_await writeBytes(malformedRequestReply);
            co_await lingeringClose();
        }
        co_return false;
    }

    auto pending = buffer_.data();
    std::string_view early(static_cast<const char*>(pending.data()), pending.size());
    if (!early.empty() && !onlyLineBreaks(early)) earlyRequest();
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > largeBodyReadBytes) buffer_.shrink_to_fit();

    std::string body = bodyParser.release().body();
    struct TrimAfterLargeBody {
        ServerContext& server;
        bool large;
        ~TrimAfterLargeBody() {
            if (large) server.heapTrimmer.request(server.sideWork);
        }
    } trimAfter{*server_, body.size() > HeapTrimmer::largeBodyBytes};
    if (auto* reply = std::get_if<HttpReply>(&routed)) {
        co_await writeReply(std::move(*reply));
        co_return !closing_;
    }
    const auto& request = std::get<RoutedRequest>(routed);
    // Attribution and the prompt-cache context belong to this request alone.
    auto attribution = RequestAttribution::validated(headers);
    auto promptCache = std::make_shared<PromptCacheRequestContext>();
    // An if-chain rather than a switch: GCC 12 mis-builds co_await inside switch cases.
    if (request.route == Route::modelList) {
        auto reply = modelListReply(config);
        co_await writeReply(std::move(reply));
    } else if (request.route == Route::routeIdentity) {
        auto reply = routeIdentityReply(config);
        co_await writeReply(std::move(reply));
    } else if (request.route == Route::chatCompletions) {
        auto prepared = prepareChatCompletions(server_->config, method, headers, std::move(body), request.path,
                                               attribution, promptCache);
        if (auto* reply = std::get_if<HttpReply>(&prepared)) {
            co_await writeReply(std::move(*reply));
        } else {
            const auto& exchange = std::get<ChatExchange>(prepared);
            TaskRelay relay = [&exchange](RequestTask& task, ReplyChannel& client, RelayServices& services) {
                return exchange.stream ? relayStreamingCompletions(exchange, task, client, services)
                                       : relayBufferedCompletions(exchange, task, client, services);
            };
            co_await runTask(std::move(relay));
        }
    } else if (request.route == Route::anthropicMessages) {
        auto prepared = prepareAnthropicMessages(server_->config, headers, std::move(body), attribution, promptCache);
        if (auto* reply = std::get_if<HttpReply>(&prepared)) {
            co_await writeReply(std::move(*reply));
        } else {
            const auto& exchange = std::get<AnthropicExchange>(prepared);
            TaskRelay relay = [&exchange](RequestTask& task, ReplyChannel& client, RelayServices& services) {
                bool passthrough = exchange.road == AnthropicExchange::Road::passthrough;
                if (passthrough)
                    return exchange.stream ? relayPassthroughStreaming(exchange, task, client, services)
                                           : relayPassthroughBuffered(exchange, task, client, services);
                return exchange.stream ? relayTranslatedStreaming(exchange, task, client, services)
                                       : relayTranslatedBuffered(exchange, task, client, services);
            };
            co_await runTask(std::move(relay));
        }
    } else {
        auto reply = errorReply(404, "Not found");
        co_await writeReply(std::move(reply));
    }
    co_return !closing_ && !clientGone_ && !awaitingResponse_;
}

awaitable<void> HttpConnection::runTask(TaskRelay relay) {
    auto task = std::make_shared<RequestTask>();
    task_ = task;
    watchClient(task);
    RelayServices services{server_->sideWork, server_->transport, loop_};
    co_await relay(*task, *this, services);
    task_.reset();
    // The next read belongs to the next request. A wait still pending stays: it ends
    // harmlessly with that request's first bytes, and the read queued behind it needs no
    // attempt of its own before them.
    if (task->cancelled) clientGone_ = true;
}

void HttpConnection::watchClient(std::shared_ptr<RequestTask> task) {
    // Wait first, read after: the common case (nothing until the answer is out) costs no
    // read attempt.
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this(), task = std::move(task)](boost::system::error_code error) mutable {
                           if (self->task_ != task) return;  // that task is over
                           self->clientReadable(std::move(task), error);
                       });
}

void HttpConnection::clientReadable(std::shared_ptr<RequestTask> task, boost::system::error_code waitError) {
    char scratch[1024];
    boost::system::error_code error = waitError;
    std::size_t count = 0;
    if (!error) {
        count = socket_.read_some(asio::buffer(scratch), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            watchClient(std::move(task));
            return;
        }
        if (!error && count == 0) error = asio::error::eof;
    }
    if (!awaitingResponse_) {
        // The answer is out (the task may still be recording): whatever arrives now is
        // the next request, and a client that leaves no longer stops the task.
        if (!error && count > 0) {
            auto space = buffer_.prepare(count);
            std::memcpy(space.data(), scratch, count);
            buffer_.commit(count);
        } else if (error && error != asio::error::operation_aborted) {
            clientGone_ = true;
        }
        return;
    }
    if (error) {
        // The client left: stop the upstream exchange, write nothing more.
        clientGone_ = true;
        task->cancel();
        return;
    }
    if (!onlyLineBreaks(std::string_view(scratch, count))) earlyRequest();
    // Still watched: a client that leaves stops the exchange.
    watchClient(std::move(task));
}

void HttpConnection::earlyRequest() {
    closeAfterResponse_ = true;
    lingerAtClose_ = true;
}

std::string HttpConnection::headText(int status, HeaderFields headers) {
    if (closeAfterResponse_) {
        std::erase_if(headers, [](const auto& field) { return text::equalsIgnoringAsciiCase(field.first, "Connection"); });
        headers.emplace_back("Connection", "close");
    }
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    return text;
}

void HttpConnection::responseEnded() {
    awaitingResponse_ = false;
    if (closeAfterResponse_) closing_ = true;
}

awaitable<bool> HttpConnection::writeBytes(const std::string& bytes) {
    if (clientGone_ || !socket_.is_open()) co_return false;
    // What fits the socket's buffer goes at once (the socket does not block), without a
    // turn of the event loop; only a remainder waits for the socket.
    boost::system::error_code error;
    std::size_t sent = bytes.empty() ? 0 : socket_.write_some(asio::buffer(bytes), error);
    if (error == asio::error::would_block || error == asio::error::try_again || error == asio::error::interrupted) {
        error = {};
        sent = 0;
    }
    if (!error && sent < bytes.size()) {
        auto [waitError, count] =
            co_await asio::async_write(socket_, asio::buffer(bytes.data() + sent, bytes.size() - sent), tupleAwaitable);
        (void)count;
        error = waitError;
    }
    if (error) {
        clientGone_ = true;
        if (task_) task_->cancel();
        co_return false;
    }
    co_return true;
}

awaitable<bool> HttpConnection::writeReply(HttpReply reply) {
    std::string message = headText(reply.status, std::move(reply.headers));
    message += "\r\n";
    message += reply.body;
    bool written = co_await writeBytes(message);
    responseEnded();
    co_return written;
}

std::string HttpConnection::streamHeadText() {
    auto fields = eventStreamHeadFields();
    // Without chunked framing (HTTP/1.0) the end of the body is the close.
    if (!chunkedStream_) closeAfterResponse_ = true;
    std::string message = headText(200, std::move(fields));
    if (chunkedStream_) message += "Transfer-Encoding: chunked\r\n";
    message += "\r\n";
    return message;
}

void HttpConnection::appendFrame(std::string& out, std::string_view frame) const {
    if (frame.empty()) return;
    if (!chunkedStream_) {
        out += frame;
        return;
    }
    char size[24];
    int length = std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    out.append(size, static_cast<std::size_t>(length));
    out += frame;
    out += "\r\n";
}

awaitable<bool> HttpConnection::writeStreamHead() { co_return co_await writeBytes(streamHeadText()); }

awaitable<bool> HttpConnection::startStream(std::string firstFrame) {
    std::string message = streamHeadText();
    appendFrame(message, firstFrame);
    co_return co_await writeBytes(message);
}

awaitable<bool> HttpConnection::writeFrame(std::string frame) {
    if (frame.empty()) co_return !clientGone_;
    if (!chunkedStream_) co_return co_await writeBytes(frame);
    std::string chunk;
    chunk.reserve(frame.size() + 24);
    appendFrame(chunk, frame);
    co_return co_await writeBytes(chunk);
}

awaitable<bool> HttpConnection::endStream() {
    bool written = true;
    if (chunkedStream_) written = co_await writeBytes(lastChunk);
    responseEnded();
    co_return written;
}

awaitable<void> HttpConnection::lingeringClose() {
    closing_ = true;
    lingeringSince_ = std::chrono::steady_clock::now();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket_.get_executor(), lingerTimeout);
    deadline.async_wait([this](boost::system::error_code error) {
        if (!error) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
    });
    std::size_t drained = 0;
    char scratch[16384];
    while (drained < lingerMaxBytes) {
        auto [error, count] = co_await socket_.async_read_some(asio::buffer(scratch), tupleAwaitable);
        if (error) break;
        drained += count;
    }
    deadline.cancel();
}

}  // namespace corvane
