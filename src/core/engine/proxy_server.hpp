#pragma once
// The loopback HTTP/1.1 server of one proxy run: one event-loop thread per core,
// every connection bound to one of them with its own copy of the configuration.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/connection_limits.hpp"
#include "core/engine/proxy_engine_error.hpp"

#include <chrono>
#include <cstdint>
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

    // Binds the loopback listener and returns the bound port. Throws ProxyEngineError.
    std::uint16_t start(const ProxyConfiguration& config);
    // Closes the listener and every connection, cancelling their upstream exchanges.
    void stop();
    // Closes the listener (returning once the port is free), then the connections that only wait
    // for a next request; requests already begun are answered, streams included, each connection
    // closing after its answer. Returns once none is left (true) or `limit` has passed (false);
    // `stop` ends the rest.
    bool drain(std::chrono::milliseconds limit);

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
