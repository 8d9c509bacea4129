#pragma once
// What a relay needs from its connection and its server while it runs inside the
// connection's coroutine: the writes towards the client, the request's
// cancellation, the upstream client turned into awaitables, and a place for
// blocking side work (records and logs) off the event loop.
#include "core/engine/reply_helpers.hpp"
#include "core/records/request_attribution.hpp"
#include "core/records/request_record.hpp"
#include "core/upstream/upstream_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>

namespace corvane {

class SessionStats;

// The client side of one exchange. Every write returns false once the client is gone.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual boost::asio::awaitable<bool> writeReply(HttpReply reply) = 0;
    virtual boost::asio::awaitable<bool> writeStreamHead() = 0;
    virtual boost::asio::awaitable<bool> writeFrame(std::string frame) = 0;
    virtual boost::asio::awaitable<bool> endStream() = 0;
};

// One running upstream exchange of a connection; the connection cancels it when
// the client leaves. Only touched on the connection's thread.
struct RequestTask {
    bool cancelled = false;
    std::function<void()> cancelUpstream;  // set while an upstream handle exists

    void cancel() {
        cancelled = true;
        if (cancelUpstream) cancelUpstream();
    }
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

struct RelayServices {
    boost::asio::thread_pool& sideWork;
    UpstreamTransport transport;
    // Keeps the connection's event loop alive while an upstream callback may still post to it.
    std::shared_ptr<void> loopKeepAlive;
};

// Awaitable forms of the upstream client; the completion always comes back on the
// calling coroutine's executor.
boost::asio::awaitable<UpstreamClient::ForwardResult> forwardUpstream(UpstreamRequest request,
                                                                      UpstreamEndpoint endpoint, RequestTask& task,
                                                                      RelayServices& services);
boost::asio::awaitable<UpstreamClient::LineStream::Chunk> readUpstreamLines(UpstreamClient::LineStream& stream,
                                                                            RelayServices& services);
// Runs blocking work on the side pool and resumes on the caller's executor.
boost::asio::awaitable<void> offLoop(std::function<void()> work, RelayServices& services);

// Counts the record and appends its journal line; resumes on the calling executor once
// the line is written.
boost::asio::awaitable<void> recordInJournal(std::shared_ptr<SessionStats> stats, RequestRecord record,
                                             std::optional<RequestAttribution> attribution, RelayServices& services);

}  // namespace corvane
