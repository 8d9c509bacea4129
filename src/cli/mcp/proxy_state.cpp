/*
 * Holds the single proxy server an MCP session may run, with its configuration and bound port,
 * behind mutex_. Servers that are stopping are tracked in a shared Draining record. start installs
 * a server only when none is set. stop hands the current server to a background shutdown and
 * returns once its port is free. endAll cuts every server at once and waits up to a deadline for
 * the draining set to empty. The destructor calls endAll, so dropping the state ends its proxies.
 */
#include "cli/mcp/proxy_state.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "core/engine/proxy_server.hpp"
#include "core/format/uuid.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli::mcp {

// The background threads share this record through a shared_ptr, so it outlives the ProxyState
// while a drain is still running.
struct ProxyState::Draining {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<ProxyServer>> servers;
};

namespace {

// Runs the server's stop routine on a thread of its own and returns once its port is free.
void endInBackground(const std::shared_ptr<ProxyState::Draining>& draining, const std::shared_ptr<ProxyServer>& server,
                     std::chrono::milliseconds limit) {
    {
        // The server is registered before its thread starts, so a concurrent endAll can find it
        // and cut it short with endNow.
        std::lock_guard lock(draining->mutex);
        draining->servers.push_back(server);
    }
    auto released = std::make_shared<std::promise<void>>();
    auto portFree = released->get_future();
    auto end = [draining, server, released](std::chrono::milliseconds drainLimit) {
        // The callback fires once the port is released, while the rest of the shutdown may go on.
        // The server leaves the draining set, waking endAll, only when shutDown returns.
        server->shutDown(drainLimit, [&released] { released->set_value(); });
        std::lock_guard lock(draining->mutex);
        std::erase(draining->servers, server);
        draining->ended.notify_all();
    };
    try {
        std::thread([end, limit] { end(limit); }).detach();
    } catch (const std::system_error&) {
        // No thread to drain on: it ends here and now, what it has in flight cut.
        end(std::chrono::milliseconds::zero());
    }
    // This wait has no timeout, so shutDown must call the port-free callback on every path.
    portFree.wait();
}

}  // namespace

// Uses a random session id in upper case, with stats created from it by the other constructor.
ProxyState::ProxyState() : ProxyState(Uuid::random().upper(), nullptr) {}

// Without supplied stats, a SessionStats is made at the default report location, tagged "mcp" and
// with this session's id.
ProxyState::ProxyState(std::string id, std::shared_ptr<SessionStats> stats)
    : sessionID(std::move(id)),
      sessionStats(stats ? std::move(stats)
                         : std::make_shared<SessionStats>(SessionReportStore::defaultURL(), "mcp", sessionID)),
      draining_(std::make_shared<Draining>()) {}

ProxyState::~ProxyState() {
    // Waits for draining servers at most the stop grace period plus one second.
    endAll(std::chrono::steady_clock::now() + ProxyServer::stopGracePeriod + std::chrono::seconds(1));
}

std::uint16_t ProxyState::start(const ProxyConfiguration& config) {
    {
        std::lock_guard lock(mutex_);
        // This is a quick refusal before the costly start; the second check after the start
        // decides.
        if (server_) throw ProxyEngineError::alreadyRunning();
    }
    auto server = std::make_shared<ProxyServer>();
    // The server starts outside the lock, so a slow start does not block queries such as
    // currentPort.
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
    // The shutdown runs outside mutex_, so status queries keep answering while the port is being
    // released.
    endInBackground(draining_, server, ProxyServer::drainLimit);
    std::lock_guard lock(mutex_);
    // The fields are cleared only if no other call replaced or took the server meanwhile, for
    // example an endAll that already moved it away.
    if (server_ == server) {
        server_.reset();
        config_.reset();
        boundPort_.reset();
    }
}

void ProxyState::endAll(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<ProxyServer> running;
    {
        std::lock_guard lock(mutex_);
        // Once the server is taken under the lock, a later stop throws notRunning and the port and
        // configuration read as empty.
        running = std::move(server_);
        server_.reset();
        config_.reset();
        boundPort_.reset();
    }
    {
        std::lock_guard lock(draining_->mutex);
        // Servers already draining are cut first, then the running one is ended with a zero drain
        // limit.
        for (const auto& server : draining_->servers) server->endNow();
    }
    if (running) endInBackground(draining_, running, std::chrono::milliseconds::zero());
    std::unique_lock lock(draining_->mutex);
    // Returns at the deadline even while servers are still draining; they go on ending on their
    // own threads.
    draining_->ended.wait_until(lock, deadline, [&] { return draining_->servers.empty(); });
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
    // An empty preferred model is reported as no model.
    if (!config_ || config_->preferredAnthropicUpstreamModel.empty()) return std::nullopt;
    return config_->preferredAnthropicUpstreamModel;
}

std::optional<ProxyConfiguration> ProxyState::currentConfiguration() const {
    std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace corvane::cli::mcp
