/*
 * Runs a loopback HTTP/1.1 server that plays a model provider for tests. Each accepted connection
 * gets its own strand and a `serve` coroutine that parses requests with Beast, records them and
 * picks a reply: a control answer for "/__fake/" targets, a 400 for chat requests whose message
 * order is refused, or else the next queued reply, the fallback or the default chat answer.
 * `answer` writes the reply and can delay the head, pause between chunked parts, reset, hang or
 * never answer, while a peer watcher cancels those pauses when the client leaves. The queue,
 * fallback, recorded requests and reply counters sit behind one mutex, and its condition variable
 * wakes the `waitFor...` calls.
 */
#include "support/fake_upstream.hpp"

#include "support/chat_message_order.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

namespace corvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
// Completions yield an (error, result) tuple instead of throwing, so every await below checks its
// own error code.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Byte-wise comparison; the cast to unsigned char keeps bytes above 127 from reaching
// `std::tolower` as negative values. Strings of different length never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// A request body of any size the proxy allows (and then some).
constexpr std::uint64_t maxFakeRequestBody = 64ull * 1024 * 1024;

// Only the reason phrase depends on this table; an unlisted code such as 418 still sends its
// number, followed by "Status".
std::string statusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// An empty body, bad JSON or a non-object such as an array all give nullopt, so callers fall back
// to their defaults.
std::optional<boost::json::object> parseObject(std::string_view text) {
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

std::optional<std::string> stringMember(const boost::json::object& object, std::string_view key) {
    auto* found = object.if_contains(key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->as_string());
}

// A member that is missing, is not a number, or that `to_number` cannot turn into an int64 is
// treated as absent.
std::optional<std::int64_t> intMember(const boost::json::object& object, std::string_view key) {
    auto* found = object.if_contains(key);
    if (!found || !found->is_number()) return std::nullopt;
    boost::system::error_code error;
    auto value = found->to_number<std::int64_t>(error);
    if (error) return std::nullopt;
    return value;
}

std::optional<bool> boolMember(const boost::json::object& object, std::string_view key) {
    auto* found = object.if_contains(key);
    if (!found || !found->is_bool()) return std::nullopt;
    return found->as_bool();
}

// Lowercase hex with no prefix, as a chunk-size line needs; 26 gives "1a".
std::string hex(std::size_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", value);
    return buffer;
}

}  // namespace

// Returns the first matching entry in received order; `headerCount` counts every duplicate, so two
// "X-A" lines give 2.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& entry : headers) {
        if (equalsIgnoringCase(entry.first, name)) ++count;
    }
    return count;
}

// Leaves `streamed` false and the ending complete, so `answer` sends it with a Content-Length in
// one write.
FakeReply FakeReply::json(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.parts = {std::move(body)};
    return reply;
}

FakeReply FakeReply::text(int status, std::string body, std::string contentType) {
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", std::move(contentType)}};
    reply.parts = {std::move(body)};
    return reply;
}

// Status stays at the default 200. The "\n\n" makes each line one server-sent event, and
// `streamed` makes each event its own HTTP chunk, with `pause` between them.
FakeReply FakeReply::eventStream(const std::vector<std::string>& lines, std::chrono::milliseconds pause) {
    FakeReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    reply.streamed = true;
    reply.pauseBetweenParts = pause;
    for (const auto& line : lines) reply.parts.push_back(line + "\n\n");
    return reply;
}

// Only `neverAnswer` is set; `answer` then holds the connection open until the peer leaves and
// counts the reply as abandoned.
FakeReply FakeReply::silent() {
    FakeReply reply;
    reply.neverAnswer = true;
    return reply;
}

// The id and creation time are fixed so bodies compare equal across runs; `total_tokens` is the
// sum, 12 + 34 = 46 with the defaults.
std::string chatCompletionBody(const std::string& model, const std::string& content, int promptTokens,
                               int completionTokens) {
    boost::json::object message{{"role", "assistant"}, {"content", content}};
    boost::json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    boost::json::object usage{{"prompt_tokens", promptTokens},
                              {"completion_tokens", completionTokens},
                              {"total_tokens", promptTokens + completionTokens}};
    boost::json::object body{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 1700000000},
                             {"model", model},        {"choices", boost::json::array{choice}},
                             {"usage", usage}};
    return boost::json::serialize(body);
}

std::string chatChunkLine(const std::string& model, const std::string& content,
                          const std::optional<std::string>& finishReason) {
    boost::json::object delta;
    // Empty content leaves the delta as {}, which is how the closing "stop" chunk is built.
    if (!content.empty()) delta["content"] = content;
    boost::json::object choice{{"index", 0}, {"delta", delta}};
    // An absent finish reason is written as an explicit JSON null rather than left out.
    if (finishReason) choice["finish_reason"] = *finishReason;
    else choice["finish_reason"] = nullptr;
    boost::json::object chunk{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"},
                              {"created", 1700000000}, {"model", model},
                              {"choices", boost::json::array{choice}}};
    return "data: " + boost::json::serialize(chunk);
}

// A chunk with an empty choices array whose only payload is the usage object.
std::string chatUsageLine(const std::string& model, int promptTokens, int completionTokens) {
    boost::json::object usage{{"prompt_tokens", promptTokens},
                              {"completion_tokens", completionTokens},
                              {"total_tokens", promptTokens + completionTokens}};
    boost::json::object chunk{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"},
                              {"created", 1700000000}, {"model", model},
                              {"choices", boost::json::array{}}, {"usage", usage}};
    return "data: " + boost::json::serialize(chunk);
}

std::vector<std::string> chatStreamLines(const std::string& model, const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    for (const auto& piece : pieces) lines.push_back(chatChunkLine(model, piece));
    lines.push_back(chatChunkLine(model, "", std::string("stop")));
    // The usage is always 12 prompt and 34 completion tokens, whatever the pieces are.
    lines.push_back(chatUsageLine(model, 12, 34));
    lines.push_back("data: [DONE]");
    return lines;
}

// Strict servers refuse tool messages out of place before looking at anything else;
// the scripted replies stay queued for the next request.
static std::optional<FakeReply> refusedChatRequest(const RecordedRequest& request) {
    // Only POST requests to targets ending in "/chat/completions" are checked; everything else
    // goes on to the normal reply.
    if (request.method != "POST" || !request.target.ends_with("/chat/completions")) return std::nullopt;
    auto fault = chatMessageOrderFault(request.body);
    if (!fault) return std::nullopt;
    boost::json::object error{{"message", *fault}, {"type", "invalid_request_error"}, {"param", "messages"},
                              {"code", nullptr}};
    return FakeReply::json(400, boost::json::serialize(boost::json::object{{"error", std::move(error)}}));
}

// A body that is missing or is not a JSON object gives model "fake-model" and a buffered answer;
// only a boolean "stream": true selects the event stream.
FakeReply FakeUpstream::defaultReply(const RecordedRequest& request) {
    auto body = parseObject(request.body);
    std::string model = "fake-model";
    bool stream = false;
    if (body) {
        if (auto named = stringMember(*body, "model")) model = *named;
        if (auto flag = boolMember(*body, "stream")) stream = *flag;
    }
    if (stream) return FakeReply::eventStream(chatStreamLines(model, {"Hello", " from", " the fake upstream."}));
    return FakeReply::json(200, chatCompletionBody(model, "Hello from the fake upstream."));
}

struct FakeUpstream::Impl : std::enable_shared_from_this<FakeUpstream::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Each thread runs `io`; they are joined in the destructor.
    std::vector<std::thread> threads;
    // Filled in from the bound socket after the constructor binds, so port 0 reports the port the
    // system picked.
    std::uint16_t port = 0;

    // Guards `queue`, `fallback`, `recorded`, `abandoned` and `completed`; every change to the
    // recorded list or the counters is followed by a notify on `changed` so the waiting calls
    // re-check their condition.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<FakeReply> queue;
    std::function<FakeReply(const RecordedRequest&)> fallback;
    std::vector<RecordedRequest> recorded;
    std::size_t abandoned = 0;
    std::size_t completed = 0;

    // Queued replies win in first-in, first-out order. The fallback is copied under the lock and
    // called after it is released, because a fallback that called `enqueue` or `setFallback` would
    // otherwise deadlock on the non-recursive mutex.
    FakeReply nextReply(const RecordedRequest& request) {
        std::function<FakeReply(const RecordedRequest&)> handler;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                FakeReply reply = std::move(queue.front());
                queue.pop_front();
                return reply;
            }
            handler = fallback;
        }
        return handler ? handler(request) : defaultReply(request);
    }

    void record(RecordedRequest request) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(request));
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        changed.notify_all();
    }

    void noteCompleted() {
        {
            std::lock_guard lock(mutex);
            ++completed;
        }
        changed.notify_all();
    }

    void noteAbandoned() {
        {
            std::lock_guard lock(mutex);
            ++abandoned;
        }
        changed.notify_all();
    }

    awaitable<void> acceptLoop() {
        for (;;) {
            // Each connection runs on its own strand: its reply and the watcher of its peer share
            // state while the fake's threads run side by side.
            const asio::any_io_executor connection = asio::make_strand(io);
            auto [error, socket] = co_await acceptor.async_accept(connection, tuple_awaitable);
            if (error) {
                // An accept error on a closed acceptor ends the loop; any other error is skipped
                // and accepting goes on.
                if (!acceptor.is_open()) co_return;
                continue;
            }
            // Disables Nagle's algorithm so small chunks go out as soon as they are written.
            socket.set_option(tcp::no_delay(true));
            // The connection coroutine runs on the same strand the socket was accepted on.
            asio::co_spawn(connection, serve(std::move(socket)), asio::detached);
        }
    }

    // Control requests let out-of-process tests script the fake.
    std::optional<FakeReply> control(const RecordedRequest& request) {
        if (request.target == "/__fake/requests") {
            boost::json::array list;
            for (const auto& entry : requestsCopy()) {
                boost::json::array headers;
                // Headers become [name, value] pairs so order and duplicate names survive in the
                // JSON.
                for (const auto& [name, value] : entry.headers) headers.push_back(boost::json::array{name, value});
                list.push_back(boost::json::object{{"method", entry.method},
                                                   {"target", entry.target},
                                                   {"headers", headers},
                                                   {"body", entry.body}});
            }
            return FakeReply::json(200, boost::json::serialize(list));
        }
        // Script fields: status (default 200), streamed, neverAnswer, pauseMs, delayMs, ending,
        // headers and parts. For example {"parts":["a","b"],"streamed":true} queues a chunked 200
        // with two parts.
        if (request.target == "/__fake/enqueue") {
            auto object = parseObject(request.body);
            if (!object) return FakeReply::json(400, "{\"error\":\"bad script\"}");
            FakeReply reply;
            reply.status = static_cast<int>(intMember(*object, "status").value_or(200));
            reply.streamed = boolMember(*object, "streamed").value_or(false);
            reply.neverAnswer = boolMember(*object, "neverAnswer").value_or(false);
            reply.pauseBetweenParts = std::chrono::milliseconds(intMember(*object, "pauseMs").value_or(0));
            reply.delayBeforeHead = std::chrono::milliseconds(intMember(*object, "delayMs").value_or(0));
            auto ending = stringMember(*object, "ending").value_or("complete");
            // Any "ending" other than "reset" or "hang", including a misspelled one, gives a
            // complete ending.
            reply.ending = ending == "reset" ? FakeReply::Ending::reset
                           : ending == "hang" ? FakeReply::Ending::hang
                                              : FakeReply::Ending::complete;
            if (auto* headers = [&]() -> const boost::json::object* { auto* v = object->if_contains("headers"); return v && v->is_object() ? &v->as_object() : nullptr; }()) {
                for (const auto& member : *headers) {
                    // Non-string header values and non-string parts are dropped without an error.
                    if (member.value().is_string())
                        reply.headers.emplace_back(std::string(member.key()), std::string(member.value().as_string()));
                }
            }
            if (auto* parts = [&]() -> const boost::json::array* { auto* v = object->if_contains("parts"); return v && v->is_array() ? &v->as_array() : nullptr; }()) {
                for (const auto& part : *parts) {
                    if (part.is_string()) reply.parts.emplace_back(part.as_string());
                }
            }
            {
                std::lock_guard lock(mutex);
                queue.push_back(std::move(reply));
            }
            return FakeReply::json(200, "{\"ok\":true}");
        }
        // Clears the queue, the recorded requests and the abandoned count; the completed count and
        // the fallback stay as they are.
        if (request.target == "/__fake/reset") {
            std::lock_guard lock(mutex);
            queue.clear();
            recorded.clear();
            abandoned = 0;
            return FakeReply::json(200, "{\"ok\":true}");
        }
        // Other "/__fake/" targets fall through to normal handling and are recorded like any
        // request.
        return std::nullopt;
    }

    std::vector<RecordedRequest> requestsCopy() const {
        std::lock_guard lock(mutex);
        return recorded;
    }

    awaitable<void> serve(tcp::socket socket) {
        // The buffer lives across requests on one connection, so bytes read past one request are
        // kept for the next.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A body or header over these limits makes the read fail, which ends the coroutine and
            // closes the socket.
            parser.body_limit(maxFakeRequestBody);
            parser.header_limit(64 * 1024);
            auto [readError, bytes] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
            (void)bytes;
            if (readError) co_return;
            auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
            request.body = message.body();

            std::optional<FakeReply> controlReply;
            // Checks that the target starts with "/__fake/". Control requests are answered but
            // never recorded.
            if (request.target.rfind("/__fake/", 0) == 0) controlReply = control(request);
            FakeReply reply;
            if (controlReply) {
                reply = std::move(*controlReply);
            } else {
                auto refusal = refusedChatRequest(request);
                // The refusal is checked before `nextReply`, so a refused request consumes no
                // queued reply; it is still recorded.
                reply = refusal ? std::move(*refusal) : nextReply(request);
                record(request);
            }
            bool keepAlive = message.keep_alive();
            bool again = co_await answer(socket, reply, keepAlive);
            // False means the reply closed or abandoned the connection, so no further request is
            // read.
            if (!again) co_return;
        }
    }

    // Watches the connection while a reply is written slowly: a peer that leaves
    // (read error or end of file) cancels the pauses.
    // The pause timer lives here, shared with the watcher, because the watcher can
    // outlive the answer that started it.
    struct Watch {
        explicit Watch(const asio::any_io_executor& executor) : pause(executor) {}
        // Set only by the watcher, and only while the reply is still being written; `sleep` checks
        // it before and after each wait.
        bool peerGone = false;
        // Once set, a later read error on the socket, such as the peer closing after a finished
        // reply, is not taken as the peer leaving.
        bool replyDone = false;
        asio::steady_timer pause;
    };

    // Reads and throws away anything the peer sends; only an error or end of file matters. The
    // shared pointer keeps `Watch` alive if this coroutine runs past `answer`.
    awaitable<void> watchPeer(tcp::socket& socket, std::shared_ptr<Watch> watch) {
        char scratch[512];
        for (;;) {
            auto [error, count] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
            (void)count;
            if (error) {
                if (!watch->replyDone) {
                    watch->peerGone = true;
                    // Cancelling makes a pending `async_wait` in `sleep` finish at once, so the
                    // reply stops waiting and is counted as abandoned.
                    watch->pause.cancel();
                }
                co_return;
            }
        }
    }

    // Returns whether the connection can carry another request.
    awaitable<bool> answer(tcp::socket& socket, const FakeReply& reply, bool keepAlive) {
        auto watch = std::make_shared<Watch>(socket.get_executor());
        auto& pause = watch->pause;
        // A watcher is started only for these slow replies, and they always close the connection
        // afterwards, so no watcher competes with `serve` reading the next request.
        bool slow = reply.neverAnswer || reply.streamed || reply.delayBeforeHead.count() > 0 ||
                    reply.ending != FakeReply::Ending::complete;
        if (slow) asio::co_spawn(socket.get_executor(), watchPeer(socket, watch), asio::detached);

        // Returns false when the peer is already gone or leaves during the wait; a cancelled wait
        // reports through the tuple and does not throw.
        auto sleep = [&](std::chrono::milliseconds duration) -> awaitable<bool> {
            if (watch->peerGone) co_return false;
            pause.expires_after(duration);
            co_await pause.async_wait(tuple_awaitable);
            co_return !watch->peerGone;
        };
        // Counts the reply as abandoned and closes the socket, so the caller only has to return
        // false.
        auto finishAbandoned = [&]() {
            noteAbandoned();
            boost::system::error_code ignored;
            socket.close(ignored);
        };

        // Nothing at all is written; the loop sleeps an hour at a time until the peer leaves.
        if (reply.neverAnswer) {
            while (co_await sleep(std::chrono::hours(1))) {
            }
            finishAbandoned();
            co_return false;
        }
        if (reply.delayBeforeHead.count() > 0 && !co_await sleep(reply.delayBeforeHead)) {
            finishAbandoned();
            co_return false;
        }

        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + statusText(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        // Slow replies always add "Connection: close", even when the request asked for keep-alive.
        bool closeAfter = slow || !keepAlive;
        if (reply.streamed) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            std::size_t length = 0;
            for (const auto& part : reply.parts) length += part.size();
            // Only complete endings carry a length, for example 4 for parts "ab" and "cd"; a reset
            // or hang body has no length and is ended by the socket.
            if (reply.ending == FakeReply::Ending::complete) head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (closeAfter) head += "Connection: close\r\n";
        head += "\r\n";

        auto [headError, headBytes] = co_await asio::async_write(socket, asio::buffer(head), tuple_awaitable);
        (void)headBytes;
        if (headError) {
            finishAbandoned();
            co_return false;
        }
        // Buffered fast path: the whole body in one write. A write error here ends the connection
        // without counting the reply as completed or abandoned.
        if (!reply.streamed && reply.ending == FakeReply::Ending::complete) {
            std::string body;
            for (const auto& part : reply.parts) body += part;
            auto [error, count] = co_await asio::async_write(socket, asio::buffer(body), tuple_awaitable);
            (void)count;
            watch->replyDone = true;
            if (error) co_return false;
            noteCompleted();
            if (closeAfter) {
                boost::system::error_code ignored;
                // Shutting down only the send side lets the peer read the whole body and then see
                // end of file.
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return false;
            }
            // True lets `serve` read another request on the same connection.
            co_return true;
        }

        // The pause comes before every part except the first, so two parts have one pause between
        // them.
        bool first = true;
        for (const auto& part : reply.parts) {
            if (!first && reply.pauseBetweenParts.count() > 0 && !co_await sleep(reply.pauseBetweenParts)) {
                finishAbandoned();
                co_return false;
            }
            first = false;
            // A chunk is hex size, CRLF, data, CRLF; "hi" becomes "2\r\nhi\r\n".
            std::string bytes = reply.streamed ? hex(part.size()) + "\r\n" + part + "\r\n" : part;
            // An empty part is skipped in streamed mode because a zero-size chunk would end the
            // chunked body early; any pause before it has already run.
            if (reply.streamed && part.empty()) continue;
            auto [error, count] = co_await asio::async_write(socket, asio::buffer(bytes), tuple_awaitable);
            (void)count;
            if (error) {
                finishAbandoned();
                co_return false;
            }
        }

        switch (reply.ending) {
        case FakeReply::Ending::complete: {
            if (reply.streamed) {
                // The zero-size chunk ends the chunked body; an error on this write is ignored.
                static const std::string last = "0\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(last), tuple_awaitable);
            }
            watch->replyDone = true;
            noteCompleted();
            boost::system::error_code ignored;
            // The connection always closes after a streamed reply, matching the "Connection:
            // close" sent in the head.
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return false;
        }
        case FakeReply::Ending::reset: {
            watch->replyDone = true;
            boost::system::error_code ignored;
            // A zero linger timeout makes close send a reset instead of a normal close, so the
            // peer sees the body cut off with no final chunk; the reply counts as neither
            // completed nor abandoned.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            co_return false;
        }
        case FakeReply::Ending::hang:
            // The body stays open until the peer leaves, then the reply counts as abandoned.
            while (co_await sleep(std::chrono::hours(1))) {
            }
            finishAbandoned();
            co_return false;
        }
        co_return false;
    }
};

// Binds loopback only; port 0 lets the system choose. Bind or listen failures come back as
// exceptions from the throwing Asio overloads. The accept loop is spawned before the threads start
// running `io`.
FakeUpstream::FakeUpstream(unsigned threads, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(1024);
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    // Zero threads are treated as one, so the server always has a thread to run on.
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        // Each thread holds its own shared pointer to `Impl`.
        impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
    }
}

FakeUpstream::~FakeUpstream() {
    // The accept loop always has an accept pending, so `run` returns only after `stop`; the joins
    // below then return once every thread has left `run`.
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t FakeUpstream::port() const { return impl_->port; }

// Always carries the "/v1" suffix after the port.
std::string FakeUpstream::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

void FakeUpstream::enqueue(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(reply));
}

void FakeUpstream::setFallback(std::function<FakeReply(const RecordedRequest&)> fallback) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(fallback);
}

std::vector<RecordedRequest> FakeUpstream::requests() const { return impl_->requestsCopy(); }

void FakeUpstream::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

// Returns false when the timeout passes first. It counts requests recorded since the last clear,
// so `clearRequests` resets the baseline.
bool FakeUpstream::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::size_t FakeUpstream::abandonedReplies() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

std::size_t FakeUpstream::completedReplies() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->completed;
}

// The completed count is reset neither by `clearRequests` nor by the "/__fake/reset" control
// request, so callers wait for a running total.
bool FakeUpstream::waitForCompletedReplies(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->completed >= count; });
}

bool FakeUpstream::waitForAbandonedReplies(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->abandoned >= count; });
}

}  // namespace corvane::testing
