#include "cli/mcp/proxy_state.hpp"

#include "core/engine/proxy_server.hpp"
#include "core/format/uuid.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli::mcp {

ProxyState::ProxyState() : ProxyState(Uuid::random().upper(), nullptr) {}

ProxyState::ProxyState(std::string id, std::shared_ptr<SessionStats> stats)
    : sessionID(std::move(id)),
      sessionStats(stats ? std::move(stats)
                         : std::make_shared<SessionStats>(SessionReportStore::defaultURL(), "mcp", sessionID)) {}

ProxyState::~ProxyState() = default;

std::uint16_t ProxyState::start(const ProxyConfiguration& config) {
    {
        std::lock_guard lock(mutex_);
        if (server_) throw ProxyEngineError::alreadyRunning();
    }
    auto server = std::make_shared<ProxyServer>();
    const std::uint16_t port = server->start(config);
    std::lock_guard lock(mutex_);
    if (server_) {
        // Another start won meanwhile (a caller outside the gate): keep the first, drop this one.
        server->stop();
        throw ProxyEngineError::alreadyRunning();
    }
    server_ = std::move(server);
    config_ = config;
    boundPort_ = port;
    return port;
}

void ProxyState::stop() {
    std::shared_ptr<ProxyServer> server;
    {
        std::lock_guard lock(mutex_);
        if (!server_) throw ProxyEngineError::notRunning();
        server = server_;
    }
    server->stop();
    std::lock_guard lock(mutex_);
    if (server_ == server) {
        server_.reset();
        config_.reset();
        boundPort_.reset();
    }
}

std::optional<std::uint16_t> ProxyState::currentPort() const {
    std::lock_guard lock(mutex_);
    return boundPort_;
}

std::optional<std::string> ProxyState::currentProvider() const {
    std::lock_guard lock(mutex_);
    if (!config_) return std::nullopt;
    return std::string(config_->upstreamProvider.rawValue());
}

std::optional<std::string> ProxyState::currentModel() const {
    std::lock_guard lock(mutex_);
    if (!config_ || config_->preferredAnthropicUpstreamModel.empty()) return std::nullopt;
    return config_->preferredAnthropicUpstreamModel;
}

std::optional<ProxyConfiguration> ProxyState::currentConfiguration() const {
    std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace corvane::cli::mcp
