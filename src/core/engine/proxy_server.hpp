#pragma once
// The loopback HTTP/1.1 server of one proxy run: one event-loop thread per core,
// every connection bound to one of them with its own copy of the configuration.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/connection_limits.hpp"
#include "core/engine/proxy_engine_error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane {

struct UpstreamTransport;

class ProxyServer {
public:
    // threads 0: one per online core.
    explicit ProxyServer(unsigned threads = 0);
    // Stops a running server and joins its threads (never from one of its own threads:
    // there the threads are left to finish on their own).
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // How long a proxy that is told to stop lets the exchanges it accepted finish.
    static constexpr std::chrono::seconds drainLimit{30};
    // How long the end of a stop waits for what it cut to be recorded before it stops the loops.
    static constexpr std::chrono::seconds stopGracePeriod{5};

    // Binds the loopback listener and returns the bound port. Throws ProxyEngineError.
    std::uint16_t start(const ProxyConfiguration& config);
    // Ends the server now: closes the listener and every connection. An exchange still waiting for
    // its provider is cancelled and journalled as cut; one that has its answer finishes writing it.
    // Throws ProxyEngineError::notRunning.
    void stop();
    // The one way a serving proxy ends: closes the listener (then `portReleased` runs, the port free
    // for a next proxy), closes the connections that only wait for a next request and lets the
    // requests already begun finish, streams included, for at most `limit` or until endNow(); then
    // stops (above). Never throws; a server that does not run only calls `portReleased`.
    void shutDown(std::chrono::milliseconds limit, const std::function<void()>& portReleased = {});
    // Cuts the drain of a shutDown short, from any thread (also before it began).
    void endNow();

    // Replaces the upstream client (tests); must be called before start.
    void setUpstreamTransport(const UpstreamTransport& transport);
    // Replaces the connection limits (tests shorten them); must be called before start.
    void setConnectionLimits(const ConnectionLimits& limits);
    // Open client connections (tests).
    std::size_t openConnections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
