#include "core/engine/proxy_server.hpp"

#include "core/upstream/transfer_pool.hpp"

#include "core/engine/http_connection.hpp"
#include "core/format/error_text.hpp"
#include "core/platform/loopback.hpp"
#include "core/platform/open_file_limit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Pending connections the listener queues before accepting them.
constexpr int acceptBacklog = 256;
// Out of descriptors, the listener waits this long before it accepts again rather than
// failing the same accept at full speed.
constexpr std::chrono::milliseconds descriptorPause{250};
// At the connection cap, how often the listener looks whether it may accept again.
constexpr std::chrono::milliseconds capRecheckInterval{25};
// How often a drain looks whether every connection has ended.
constexpr std::chrono::milliseconds drainPollInterval{20};
// At the cap, each loop closes at most this many of its connections that only wait on their
// clients (for a next request, or lingering after a refusal), the longest waiting first, to
// make room for new clients; a connection is left alone for a moment after it starts
// waiting, so that a client that just connected (or was just answered or refused) can send
// its request or read the answer.
constexpr std::size_t reclaimPerLoop = 16;
constexpr std::chrono::milliseconds reclaimAfterIdle{250};

bool outOfDescriptors(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category() &&
           (error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS ||
            error.value() == ENOMEM);
}

// Loop thread only.
void reclaimIdleConnections(EventLoop& loop, std::size_t most) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<HttpConnection>>> idle;
    const auto waitedLongEnough = std::chrono::steady_clock::now() - reclaimAfterIdle;
    for (auto& [raw, weak] : loop.connections) {
        auto connection = weak.lock();
        if (!connection) continue;
        auto since = connection->reclaimableSince();
        if (since && *since <= waitedLongEnough) idle.emplace_back(*since, std::move(connection));
    }
    const auto count = std::min(most, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) idle[i].second->shutdown();
}

}  // namespace

struct ProxyServer::Impl {
    enum class State { idle, starting, listening };

    unsigned threadCount;
    mutable std::mutex mutex;
    State state = State::idle;
    UpstreamTransport transport = UpstreamTransport::client();
    ConnectionLimits limits;

    // Valid while listening.
    std::vector<std::shared_ptr<EventLoop>> loops;
    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<ServerContext> context;
    std::size_t nextLoop = 0;

    std::mutex exitMutex;
    std::condition_variable exited;
    std::size_t running = 0;

    std::atomic<bool> endNowRequested{false};

    asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> listener, std::vector<std::shared_ptr<EventLoop>> all,
                                     std::shared_ptr<ServerContext> server) {
        std::size_t next = 0;
        asio::steady_timer pause(listener->get_executor());
        auto wait = [&](std::chrono::milliseconds duration) -> asio::awaitable<void> {
            pause.expires_after(duration);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        for (;;) {
            if (server->openConnections.load() >= server->limits.maxConnections) {
                // Accept no more until a connection ends; those only waiting for a next
                // request make room.
                for (auto& each : all) asio::post(each->io, [each] { reclaimIdleConnections(*each, reclaimPerLoop); });
                co_await wait(capRecheckInterval);
                if (!listener->is_open()) co_return;
                continue;
            }
            auto& loop = all[next++ % all.size()];
            auto [error, socket] = co_await listener->async_accept(loop->io, asio::as_tuple(asio::use_awaitable));
            if (error) {
                if (!listener->is_open()) co_return;
                if (outOfDescriptors(error)) {
                    co_await wait(descriptorPause);
                    if (!listener->is_open()) co_return;
                }
                continue;
            }
            auto connection = std::make_shared<HttpConnection>(std::move(socket), loop, server);
            asio::co_spawn(loop->io, HttpConnection::run(std::move(connection)), asio::detached);
        }
    }

    bool ownsCurrentThread() const {
        for (const auto& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) return true;
        }
        return false;
    }

    // Tears down what start built; `join` false leaves the threads to end by themselves.
    void shutdownLoops(bool join) {
        if (acceptor) {
            asio::post(loops.front()->io, [listener = acceptor] {
                boost::system::error_code ignored;
                listener->close(ignored);
            });
        }
        for (auto& loop : loops) {
            asio::post(loop->io, [loop] {
                loop->draining = true;
                auto connections = loop->connections;
                for (auto& [raw, weak] : connections) {
                    if (auto connection = weak.lock()) connection->cut();
                }
                UpstreamClient::releaseLoopConnections();
            });
        }
        guards.clear();
        {
            // What was cut records itself as cut, and what has its answer finishes, meanwhile.
            std::unique_lock lock(exitMutex);
            if (!exited.wait_for(lock, ProxyServer::stopGracePeriod, [&] { return running == 0; })) {
                for (auto& loop : loops) loop->io.stop();
            }
        }
        for (auto& thread : threads) {
            if (join && thread.joinable()) thread.join();
            else if (thread.joinable()) thread.detach();
        }
        threads.clear();
        acceptor.reset();
        if (join) {
            // Loops cut off at the end of the grace period still hold connection frames,
            // which hold the context and its side threads: finish the side work, then
            // drop those frames, so nothing of this server outlives it.
            context->sideWork.join();
            for (auto& loop : loops) loop->io.discardPending();
        }
        context.reset();
        loops.clear();
    }
};

ProxyServer::ProxyServer(unsigned threads) : impl_(std::make_shared<Impl>()) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    impl_->threadCount = threads;
}

ProxyServer::~ProxyServer() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::listening) return;
    impl_->state = Impl::State::idle;
    impl_->shutdownLoops(!impl_->ownsCurrentThread());
}

void ProxyServer::setUpstreamTransport(const UpstreamTransport& transport) {
    std::lock_guard lock(impl_->mutex);
    impl_->transport = transport;
}

void ProxyServer::setConnectionLimits(const ConnectionLimits& limits) {
    std::lock_guard lock(impl_->mutex);
    impl_->limits = limits;
}

std::size_t ProxyServer::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->context ? impl_->context->openConnections.load() : 0;
}

std::uint16_t ProxyServer::start(const ProxyConfiguration& config) {
    {
        // Claimed under the lock so that two starts can never both bind.
        std::lock_guard lock(impl_->mutex);
        if (impl_->state != Impl::State::idle) throw ProxyEngineError::alreadyRunning();
        if (!isLocalhostHost(config.host))
            throw ProxyEngineError::bindFailed("Refusing to bind non-loopback host: " + config.host);
        impl_->state = Impl::State::starting;
    }

    // Two descriptors per exchange: the default soft limit would be reached long before the hard one.
    const auto openFileLimit = openfiles::raiseSoftLimit();
    std::shared_ptr<ServerContext> context;
    try {
        // Made before any loop runs, so that a loop never finds a thread missing.
        UpstreamClient::prepareTransfers();
        context = std::make_shared<ServerContext>();
    } catch (const std::system_error& failure) {
        std::lock_guard lock(impl_->mutex);
        impl_->state = Impl::State::idle;
        throw ProxyEngineError::noThread(errorText(failure));
    }
    context->config = std::make_shared<const ProxyConfiguration>(config);
    std::vector<std::shared_ptr<EventLoop>> loops;
    for (unsigned i = 0; i < impl_->threadCount; ++i) loops.push_back(std::make_shared<EventLoop>());

    auto acceptor = std::make_shared<tcp::acceptor>(loops.front()->io);
    std::uint16_t port = 0;
    try {
        asio::ip::tcp::resolver resolver(loops.front()->io);
        std::string host = config.host;
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto endpoints = resolver.resolve(host, std::to_string(config.port), asio::ip::resolver_base::numeric_service);
        if (endpoints.empty()) throw std::runtime_error("no address for " + config.host);
        tcp::endpoint endpoint = *endpoints.begin();
        acceptor->open(endpoint.protocol());
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(acceptBacklog);
        port = acceptor->local_endpoint().port();
    } catch (const std::exception& failure) {
        std::lock_guard lock(impl_->mutex);
        impl_->state = Impl::State::idle;
        throw ProxyEngineError::bindFailed(errorText(failure));
    }

    std::lock_guard lock(impl_->mutex);
    context->transport = impl_->transport;
    context->limits = impl_->limits;
    if (context->limits.maxConnections == 0) context->limits.maxConnections = connectionCapFor(openFileLimit);
    impl_->context = context;
    impl_->loops = loops;
    impl_->acceptor = acceptor;
    for (auto& loop : loops) impl_->guards.emplace_back(asio::make_work_guard(loop->io));
    asio::co_spawn(loops.front()->io, impl_->acceptLoop(acceptor, loops, context), asio::detached);
    impl_->running = loops.size();
    try {
        for (auto& loop : loops) {
            impl_->threads.emplace_back([impl = impl_, loop] {
                {
                    // Upstream exchanges of this loop's connections run on this loop too.
                    UpstreamClient::LoopTransfers transfers(loop->io);
                    for (;;) {
                        try {
                            loop->io.run();
                            break;
                        } catch (...) {
                            // A failure inside one connection must not take the loop down.
                        }
                    }
                }
                std::lock_guard exitLock(impl->exitMutex);
                --impl->running;
                impl->exited.notify_all();
            });
        }
    } catch (const std::system_error& failure) {
        // The loops that run end, with whatever this start made.
        {
            std::lock_guard exitLock(impl_->exitMutex);
            impl_->running = impl_->threads.size();
        }
        impl_->shutdownLoops(true);
        impl_->state = Impl::State::idle;
        throw ProxyEngineError::noThread(errorText(failure));
    }
    impl_->state = Impl::State::listening;
    if (port == 0) throw ProxyEngineError::bindFailed("server started but did not report a bound local port");
    return port;
}

void ProxyServer::shutDown(std::chrono::milliseconds limit, const std::function<void()>& portReleased) {
    std::shared_ptr<ServerContext> context;
    std::vector<std::shared_ptr<EventLoop>> loops;
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == Impl::State::listening) {
            context = impl_->context;
            loops = impl_->loops;
            acceptor = impl_->acceptor;
        }
    }
    if (!context) {
        if (portReleased) portReleased();
        return;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    // The acceptor belongs to the first loop's thread: closed there, and waited for, so that the
    // next proxy can bind the port as soon as `portReleased` runs.
    auto closed = std::make_shared<std::promise<void>>();
    auto listenerClosed = closed->get_future();
    asio::post(loops.front()->io, [acceptor, closed] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        closed->set_value();
    });
    listenerClosed.wait_for(stopGracePeriod);
    if (portReleased) portReleased();
    for (auto& loop : loops) {
        asio::post(loop->io, [loop] {
            loop->draining = true;
            auto connections = loop->connections;
            for (auto& [raw, weak] : connections) {
                if (auto connection = weak.lock()) connection->drain();
            }
        });
    }
    while (context->openConnections.load() > 0 && std::chrono::steady_clock::now() < until &&
           !impl_->endNowRequested.load())
        std::this_thread::sleep_for(drainPollInterval);
    try {
        stop();
    } catch (const ProxyEngineError&) {
        // Stopped meanwhile.
    }
}

void ProxyServer::endNow() { impl_->endNowRequested = true; }

void ProxyServer::stop() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::listening) throw ProxyEngineError::notRunning();
    impl_->state = Impl::State::idle;
    impl_->shutdownLoops(!impl_->ownsCurrentThread());
}

}  // namespace corvane
