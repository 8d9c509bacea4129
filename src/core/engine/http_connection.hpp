#pragma once
// One client connection: it owns its socket, its buffer and its running request
// task. Requests are served one at a time; a second request sent before the
// first answer ended is not read, and the connection closes once that answer is
// out; when the client leaves, the running upstream exchange is cancelled.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/connection_limits.hpp"
#include "core/engine/heap_trim.hpp"
#include "core/engine/relay_support.hpp"
#include "core/engine/side_work.hpp"

#include <atomic>
#include <functional>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <unordered_map>

namespace corvane {

class HttpConnection;

// An event loop's context that can drop what a stopped loop left unrun.
class LoopContext : public boost::asio::io_context {
public:
    using boost::asio::io_context::io_context;
    // Destroys every handler still queued (and the coroutine frames they own); after
    // this the context runs nothing more. Only once its thread has ended.
    void discardPending() { shutdown(); }
};

// One event-loop thread and the connections bound to it.
struct EventLoop {
    LoopContext io{1};
    std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> connections;  // loop thread only
    bool draining = false;  // the server stops: no next request on any connection (loop thread only)
};

// What every connection of one server shares.
struct ServerContext {
    std::shared_ptr<const ProxyConfiguration> config;
    UpstreamTransport transport;
    ConnectionLimits limits;
    HeapTrimmer heapTrimmer;  // before sideWork, whose threads use it until joined
    SideWork sideWork{2};
    std::atomic<std::size_t> openConnections{0};
};

class HttpConnection : public ReplyChannel, public std::enable_shared_from_this<HttpConnection> {
public:
    // The largest request head (request line and header fields) read.
    static constexpr std::size_t maxRequestHeadBytes = 64 * 1024;
    // After refusing a request, its remaining bytes are read and dropped for at most
    // this long (and this much) so the client can read the answer before the close.
    static constexpr std::chrono::seconds lingerTimeout{5};
    static constexpr std::size_t lingerMaxBytes = 32 * 1024 * 1024;

    HttpConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<EventLoop> loop,
                   std::shared_ptr<ServerContext> server);
    ~HttpConnection() override;

    // The connection lives as long as this coroutine, which holds `self`.
    static boost::asio::awaitable<void> run(std::shared_ptr<HttpConnection> self);
    // Cancels the running task and closes the socket (loop thread only).
    void shutdown();
    // The server stops: a connection only waiting for a next request closes now, one with a
    // request under way answers it and then closes (loop thread only).
    void drain();
    // The server ends now: an exchange still waiting for its provider is cut (and recorded as cut),
    // one that has its answer finishes it, anything else closes (loop thread only).
    void cut();
    // Waiting for a next request with none of its bytes read: since when (loop thread only).
    std::optional<std::chrono::steady_clock::time_point> idleSince() const;
    // Owing the client nothing and only waiting on it, for a next request or in the lingering
    // close after a refusal: since when (loop thread only). Such a connection may be closed to
    // make room for another.
    std::optional<std::chrono::steady_clock::time_point> reclaimableSince() const;

    boost::asio::awaitable<bool> writeReply(HttpReply reply) override;
    boost::asio::awaitable<bool> writeStreamHead() override;
    boost::asio::awaitable<bool> startStream(std::string firstFrame) override;
    boost::asio::awaitable<bool> writeFrame(std::string frame) override;
    boost::asio::awaitable<bool> endStream() override;

private:
    boost::asio::awaitable<bool> serveOne();
    // Runs one relay as the connection's request task (cancelled when the client leaves).
    using TaskRelay = std::function<boost::asio::awaitable<void>(RequestTask&, ReplyChannel&, RelayServices&)>;
    boost::asio::awaitable<void> runTask(TaskRelay relay);
    // Watches the client while `task` is the connection's task: a client that leaves cancels
    // it, a second request before the answer is an early request.
    void watchClient(std::shared_ptr<RequestTask> task);
    void clientReadable(std::shared_ptr<RequestTask> task, boost::system::error_code waitError);
    // A second request came before the answer to the one under way: it is dropped, the answer
    // goes out in full and the connection then closes.
    void earlyRequest();
    boost::asio::awaitable<bool> writeBytes(const std::string& bytes);
    boost::asio::awaitable<void> lingeringClose();
    // Whether bytes of a next request are buffered or waiting on the socket.
    bool requestBytesWaiting();
    // Waits for the first byte of a next request, at most the idle limit.
    boost::asio::awaitable<bool> awaitRequestStart();
    // Closes the connection unless disarmed (or re-armed) within `limit`.
    void armDeadline(std::chrono::milliseconds limit);
    void armDeadlineAt(std::chrono::steady_clock::time_point at);
    // The body's next stall limit, never past its whole-body limit.
    std::chrono::steady_clock::time_point bodyDeadline(std::chrono::steady_clock::time_point now) const;
    void disarmDeadline();
    void startDeadlineWait(std::chrono::steady_clock::time_point at);
    void deadlineWaitEnded();
    // The socket's receive low-water mark while a large body is read (1 otherwise).
    void setBodyLowWater(int bytes);
    std::string headText(int status, HeaderFields headers);
    std::string streamHeadText();
    // Appends the frame as the stream sends it (a chunk of its own unless the close ends the body).
    void appendFrame(std::string& out, std::string_view frame) const;
    void responseEnded();
    void closeNow();

    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<ServerContext> server_;
    std::shared_ptr<RequestTask> task_;
    boost::asio::steady_timer deadline_;
    std::optional<std::chrono::steady_clock::time_point> idleSince_;
    std::optional<std::chrono::steady_clock::time_point> lingeringSince_;
    std::uint64_t deadlineGeneration_ = 0;  // a replaced wait whose handler already ran does nothing
    // The deadline in force (none when disarmed) and when the pending timer wait ends, if one is
    // pending. Deadlines move on every request and every body read; the timer is reset only when
    // a deadline comes earlier than its pending wait, which otherwise looks again when it ends.
    std::optional<std::chrono::steady_clock::time_point> deadlineAt_;
    std::optional<std::chrono::steady_clock::time_point> deadlineWakes_;

    // While a body is read: the time by which all of it must have come.
    std::optional<std::chrono::steady_clock::time_point> bodyEnds_;
    int bodyLowWater_ = 1;
    int bodyQueuedSeen_ = 0;  // queued body bytes seen when a large body's stall deadline passed

    bool awaitingResponse_ = false;
    bool closeAfterResponse_ = false;
    bool lingerAtClose_ = false;
    bool chunkedStream_ = true;
    bool clientGone_ = false;
    bool closing_ = false;
};

}  // namespace corvane
