#pragma once
// What a relay needs from its connection and its server while it runs inside the
// connection's coroutine: the writes towards the client, the request's
// cancellation, the upstream client turned into awaitables, and a place for
// blocking side work (records and logs) off the event loop. Every relay, chat or
// Anthropic, uses these the same way.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/reply_helpers.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/request_attribution.hpp"
#include "core/records/request_record.hpp"
#include "core/upstream/upstream_client.hpp"
#include "core/upstream/upstream_failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The client side of one exchange. Every write returns false once the client is gone.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual boost::asio::awaitable<bool> writeReply(HttpReply reply) = 0;
    virtual boost::asio::awaitable<bool> writeStreamHead() = 0;
    // The stream's head with its first frame, in one write.
    virtual boost::asio::awaitable<bool> startStream(std::string firstFrame) = 0;
    virtual boost::asio::awaitable<bool> writeFrame(std::string frame) = 0;
    virtual boost::asio::awaitable<bool> endStream() = 0;
};

// One running upstream exchange of a connection; the connection cancels it when
// the client leaves. Only touched on the connection's thread.
struct RequestTask {
    bool cancelled = false;
    // Cancelled by the proxy's own forced end, not by the client: the exchange is recorded as cut.
    bool cut = false;
    std::function<void()> cancelUpstream;  // set while an upstream handle exists

    void cancel() {
        cancelled = true;
        if (cancelUpstream) cancelUpstream();
    }
    // Still waiting for (or reading) its provider's answer.
    bool awaitsUpstream() const { return static_cast<bool>(cancelUpstream); }
};

// How a relay reaches the provider; tests replace it.
struct UpstreamTransport {
    std::function<std::unique_ptr<UpstreamClient::Exchange>(UpstreamRequest, const UpstreamEndpoint&,
                                                            std::function<void(UpstreamClient::ForwardResult)>)>
        forward;
    std::function<std::unique_ptr<UpstreamClient::LineStream>(UpstreamRequest, const UpstreamEndpoint&)>
        forwardStreaming;

    static UpstreamTransport client();
};

// The frames of one stream towards the client, the head before the first. Once the
// client is gone nothing more is written and the task is cancelled.
class ClientStream {
public:
    ClientStream(ReplyChannel& client, RequestTask& task) : client_(client), task_(task) {}

    // False once the client is gone.
    boost::asio::awaitable<bool> write(std::string frame);
    bool headWritten() const { return headWritten_; }

private:
    ReplyChannel& client_;
    RequestTask& task_;
    bool headWritten_ = false;
    bool gone_ = false;
};

struct RelayServices {
    boost::asio::thread_pool& sideWork;
    UpstreamTransport transport;
    // Keeps the connection's event loop alive while an upstream callback may still post to it.
    std::shared_ptr<void> loopKeepAlive;
};

// The provider's event stream of one relay, a line at a time. While it is open,
// cancelling the task cancels the upstream transfer.
class UpstreamLines {
public:
    UpstreamLines(UpstreamRequest request, const UpstreamEndpoint& endpoint, RequestTask& task,
                  RelayServices& services);
    ~UpstreamLines() { close(); }
    UpstreamLines(const UpstreamLines&) = delete;
    UpstreamLines& operator=(const UpstreamLines&) = delete;

    // The next line, or none at the end of the stream and once the task is cancelled.
    // Lines are fetched a chunk at a time, so a relay that stops asking pauses the transfer.
    boost::asio::awaitable<std::optional<std::string>> next();
    // The next line when it already arrived (lines that came together are relayed together),
    // else none without waiting.
    std::optional<std::string> ready();
    // After next() found the end: how the stream ended (null for a proper end).
    std::exception_ptr failure() const { return failure_; }
    // Lets go of the stream; whatever the provider still sends is not read.
    void close();

private:
    std::unique_ptr<UpstreamClient::LineStream> stream_;
    RequestTask& task_;
    RelayServices& services_;
    std::vector<std::string> lines_;
    std::size_t nextLine_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;
};

// The buffered upstream exchange as an awaitable; the completion always comes back on
// the calling coroutine's executor.
boost::asio::awaitable<UpstreamClient::ForwardResult> forwardUpstream(UpstreamRequest request,
                                                                      UpstreamEndpoint endpoint, RequestTask& task,
                                                                      RelayServices& services);
// Runs blocking work on the side pool and resumes on the caller's executor.
boost::asio::awaitable<void> offLoop(std::function<void()> work, RelayServices& services);

// Counts the record and waits for its journal line (off the event loop); nothing without session stats.
boost::asio::awaitable<void> recordExchange(const ProxyConfiguration& config,
                                            std::optional<RequestAttribution> attribution, RequestRecord record,
                                            RelayServices& services);
// Writes the log line when a recorder is configured; its failures are ignored. The entry
// (a copy of the request body among others) is built only then, before the first suspension.
// Await it before recordExchange: a process killed in between then never leaves an exchange
// in the journal that is missing from the input/output log.
boost::asio::awaitable<void> logExchange(const ProxyConfiguration& config,
                                         std::optional<RequestAttribution> attribution,
                                         std::function<InputOutputLogEntry()> makeEntry, RelayServices& services);

// For a cancelled task: an exchange the proxy cut by its own forced end is journalled and logged
// as cut (outcome "interrupted") with what it had so far; a client's departure leaves nothing.
boost::asio::awaitable<void> recordIfCut(const RequestTask& task, const ProxyConfiguration& config,
                                         const std::optional<RequestAttribution>& attribution,
                                         std::function<RequestRecord()> makeRecord,
                                         std::function<InputOutputLogEntry()> makeEntry, RelayServices& services);

// The body of an upstream status failure, repaired to UTF-8; none for other errors.
std::optional<std::string> upstreamErrorBody(const std::exception_ptr& error);
// What the error says, for the event that ends a broken stream.
std::string upstreamErrorText(const std::exception_ptr& error);
// The provider's own non-empty error body when it answered with a status; none otherwise.
std::optional<HttpReply> providerFailureReply(const UpstreamFailureReport& report,
                                              const std::optional<std::string>& rawBody);

}  // namespace corvane
