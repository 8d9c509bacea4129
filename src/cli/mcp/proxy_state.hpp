#pragma once
// The one in-process proxy of the MCP server and the usage identity its requests are
// recorded under. Fields live under one mutex that is never held while a server starts
// or stops (callers that must not overlap pass through the lifecycle gate), so queries
// never wait for a start or stop.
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
    // A running proxy ends with the process, not here: the object lives until then.
    ~ProxyState();
    ProxyState(const ProxyState&) = delete;
    ProxyState& operator=(const ProxyState&) = delete;

    // A new server per start. Throws ProxyEngineError::alreadyRunning while one runs, or the
    // server's own start failure (nothing is stored then). Returns the bound port.
    std::uint16_t start(const ProxyConfiguration& config);
    // Throws ProxyEngineError::notRunning when none runs; a failed stop keeps everything.
    void stop();

    std::optional<std::uint16_t> currentPort() const;
    std::optional<std::string> currentProvider() const;
    // The running configuration's preferred model; none when empty or when nothing runs.
    std::optional<std::string> currentModel() const;
    std::optional<ProxyConfiguration> currentConfiguration() const;

    const std::string sessionID;
    const std::shared_ptr<SessionStats> sessionStats;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProxyServer> server_;
    std::optional<ProxyConfiguration> config_;
    std::optional<std::uint16_t> boundPort_;
};

}  // namespace corvane::cli::mcp
