#pragma once
// The one in-process proxy of the MCP server and the usage identity its requests are
// recorded under. Fields live under one mutex that is never held while a server starts
// or stops (callers that must not overlap pass through the lifecycle gate), so queries
// never wait for a start or stop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config/proxy_configuration.hpp"

namespace corvane {
class ProxyServer;
class SessionStats;
}  // namespace corvane

namespace corvane::cli::mcp {

class ProxyState {
public:
    // A fresh session id and its counters (source "mcp", the default journal).
    ProxyState();
    // For tests: counters of the caller's choosing.
    ProxyState(std::string sessionID, std::shared_ptr<SessionStats> sessionStats);
    // The server process leaves through endAll; a state that goes first (tests) ends its proxies here.
    ~ProxyState();
    ProxyState(const ProxyState&) = delete;
    ProxyState& operator=(const ProxyState&) = delete;

    // A new server per start. Throws ProxyEngineError::alreadyRunning while one runs, or the
    // server's own start failure (nothing is stored then). Returns the bound port.
    std::uint16_t start(const ProxyConfiguration& config);
    // Returns as soon as the running proxy gave its port up, free for the next start; the exchanges
    // it accepted finish meanwhile (at most the drain limit), then it ends, what it still has cut
    // and journalled as cut. Throws ProxyEngineError::notRunning when none runs.
    void stop();
    // The process ends: the running proxy and those still draining end now, what they have in
    // flight journalled as cut. Waits for them until `deadline` at the most.
    void endAll(std::chrono::steady_clock::time_point deadline);

    std::optional<std::uint16_t> currentPort() const;
    std::optional<std::string> currentProvider() const;
    // The running configuration's preferred model; none when empty or when nothing runs.
    std::optional<std::string> currentModel() const;
    std::optional<ProxyConfiguration> currentConfiguration() const;

    const std::string sessionID;
    const std::shared_ptr<SessionStats> sessionStats;

    // The stopped proxies still finishing their exchanges, shared with the threads that end them.
    struct Draining;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProxyServer> server_;
    std::optional<ProxyConfiguration> config_;
    std::optional<std::uint16_t> boundPort_;
    const std::shared_ptr<Draining> draining_;
};

}  // namespace corvane::cli::mcp
