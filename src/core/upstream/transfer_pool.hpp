#pragma once
// The worker threads behind UpstreamClient: each drives one curl multi handle.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/upstream/upstream_client.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::UpstreamClient {

// While one lives, transfers started on this thread are driven by `io` (which this thread
// runs) instead of a pool thread. Construct and destroy it on the loop's thread; destroy
// it after the loop stopped and before `io` goes away.
class LoopTransfers {
public:
    explicit LoopTransfers(boost::asio::io_context& io);
    ~LoopTransfers();
    LoopTransfers(const LoopTransfers&) = delete;
    LoopTransfers& operator=(const LoopTransfers&) = delete;

private:
    std::shared_ptr<void> worker_;
    std::shared_ptr<void> previous_;
};

// Curl's global set-up and the threads that serve threads without a loop, once per process.
// Throws std::system_error when no such thread can be made (and tries again next time).
void prepareTransfers();

// A pooled upstream connection unused this long is not reused but closed (and the pool of
// a loop with no exchange for this long lets all of its connections go). Tests shorten it.
inline constexpr std::chrono::seconds defaultPooledConnectionIdleLimit{60};
void setPooledConnectionIdleLimit(std::chrono::seconds limit);

// On a loop thread whose server stops: closes the loop's pooled upstream connections (at
// once, or after the exchanges still running) and stops watching them.
void releaseLoopConnections();

// Everything one transfer needs, built and checked before anything is sent.
struct TransferSetup {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    HTTPHeaderList headers;
    double idleTimeoutSeconds = 30;
    std::optional<double> totalTimeoutSeconds;
    bool bypassProxy = false;
};

// A setup error is delivered like a transfer failure, never thrown to the caller.
std::unique_ptr<Exchange> startBufferedTransfer(std::optional<TransferSetup> setup, std::exception_ptr setupError,
                                                std::function<void(ForwardResult)> done);
std::unique_ptr<LineStream> startStreamingTransfer(std::optional<TransferSetup> setup,
                                                   std::exception_ptr setupError);

}  // namespace corvane::UpstreamClient
