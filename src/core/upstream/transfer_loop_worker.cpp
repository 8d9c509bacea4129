#include "core/upstream/transfer_loop_worker.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/upstream/transfer_pool.hpp"
#include "core/upstream/transfer_threads.hpp"
#include "core/upstream/transfer_worker.hpp"

namespace corvane::UpstreamClient {
namespace transfers {
namespace {

namespace asio = boost::asio;

// Runs a multi handle on the Asio event loop of the thread that owns it: curl's sockets
// are watched by the loop and its timer is a loop timer, so a transfer started by a
// connection's coroutine is served on that coroutine's thread.
class LoopWorker final : public Worker, public std::enable_shared_from_this<LoopWorker> {
public:
    explicit LoopWorker(asio::io_context& io)
        : io_(io), loopThread_(std::this_thread::get_id()), curlTimer_(std::make_unique<asio::steady_timer>(io)),
          deadlineTimer_(std::make_unique<asio::steady_timer>(io)),
          idleTimer_(std::make_unique<asio::steady_timer>(io)) {
        configureMulti();
    }

    void submit(Action action, TransferPtr transfer) override {
        {
            std::lock_guard lock(closeMutex_);
            if (closed_) return;  // the loop is gone, and with it whoever waited
            if (std::this_thread::get_id() != loopThread_ || busy_) {
                asio::post(io_, [weak = weak_from_this(), action, transfer = std::move(transfer)] {
                    if (auto self = weak.lock()) self->run(action, transfer);
                });
                return;
            }
        }
        // Already on the loop and outside curl: no need to go round the loop.
        run(action, transfer);
    }

    // On the loop's thread when its server stops: the pooled connections are closed now (or
    // once the last exchange ends) and no wait for them is left to keep the loop running.
    void releasePool() {
        if (isClosed()) return;
        releasing_ = true;
        cancelIdleTimer();
        if (active_.empty()) recyclePool();
    }

    // On the loop's thread once its loop has stopped: nothing of the loop is touched afterwards.
    void close() {
        {
            std::lock_guard lock(closeMutex_);
            closed_ = true;
        }
        // Closing the multi handle later must not reach back into the loop.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        dropAll();
        for (auto& [fd, watch] : watches_) watch->descriptor.release();
        watches_.clear();
        curlTimer_.reset();
        deadlineTimer_.reset();
        idleTimer_.reset();
    }

private:
    struct Watch {
        Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;
        bool readArmed = false;
        bool writeArmed = false;
        bool writeRegistered = false;  // a write wait was ever started
    };
    using WatchPtr = std::shared_ptr<Watch>;

    bool isClosed() {
        std::lock_guard lock(closeMutex_);
        return closed_;
    }

    void run(Action action, const TransferPtr& transfer) {
        if (isClosed()) return;
        busy_ = true;
        handle(action, transfer);
        busy_ = false;
        if ((action == Action::start || action == Action::resume) && transfer->easy) {
            scheduleDeadline(deadlineOf(*transfer));
        }
        runDueTimeouts();
        settle();
    }

    // Curl called from the loop; a timeout of zero it asks for meanwhile runs right after.
    void act(curl_socket_t fd, int flags) {
        int running = 0;
        busy_ = true;
        curl_multi_socket_action(multi_, fd, flags, &running);
        busy_ = false;
        runDueTimeouts();
    }

    void runDueTimeouts() {
        while (timeoutDue_ && !isClosed()) {
            timeoutDue_ = false;
            int running = 0;
            busy_ = true;
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            busy_ = false;
        }
    }

    // Collects finished transfers. With none left, no timer of ours stays pending: an idle
    // worker must not keep its loop from ending.
    void settle() {
        readMessages();
        if (active_.empty() && deadlineTimer_ && deadlineArmedFor_ != Clock::time_point::max()) {
            deadlineArmedFor_ = Clock::time_point::max();
            deadlineTimer_->cancel();
        }
        if (!active_.empty() || wasActive_) lastActive_ = Clock::now();
        wasActive_ = !active_.empty();
        if (active_.empty() && !isClosed()) {
            if (peerLeftPool_ || releasing_) {
                recyclePool();
            } else if (!opened_.empty()) {
                armIdleTimer();
            }
        }
    }

    void configureMulti() {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    // Curl closes pooled connections only when it next connects somewhere. With no exchange
    // running, a fresh multi handle closes them all now (through closeSocket, which lets
    // their watches go): a connection its peer closed, or one idle past the limit, must not
    // wait in CLOSE-WAIT for the next burst.
    void recyclePool() {
        if (!active_.empty() || busy_ || isClosed()) return;
        peerLeftPool_ = false;
        cancelIdleTimer();
        if (opened_.empty()) return;
        busy_ = true;
        recycling_ = true;
        curl_multi_cleanup(multi_);
        multi_ = curl_multi_init();
        configureMulti();
        recycling_ = false;
        busy_ = false;
        // Sockets curl never reported closed are not ours to watch any longer.
        for (auto& [fd, watch] : watches_) watch->descriptor.release();
        watches_.clear();
        opened_.clear();
    }

    void armIdleTimer() {
        if (!idleTimer_ || idleTimerArmed_ || releasing_) return;
        idleTimerArmed_ = true;
        idleTimer_->expires_at(lastActive_ + idleConnectionLimit());
        idleTimer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self) return;
            self->idleTimerArmed_ = false;
            // While exchanges run, curl's own age limit handles what they leave idle; the
            // next idle moment arms this again.
            if (error || self->isClosed() || !self->active_.empty()) return;
            if (Clock::now() - self->lastActive_ >= idleConnectionLimit()) {
                self->recyclePool();
            } else if (!self->opened_.empty()) {
                self->armIdleTimer();
            }
        });
    }

    void cancelIdleTimer() {
        if (idleTimer_ && idleTimerArmed_) idleTimer_->cancel();
    }

    // Bytes or the end on a pooled connection nobody uses: it cannot be reused.
    void pooledConnectionStirred() {
        peerLeftPool_ = true;
        if (active_.empty()) recyclePool();
    }

    static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        static_cast<LoopWorker*>(user)->watch(fd, what);
        return 0;
    }

    static int onTimer(CURLM*, long milliseconds, void* user) {
        static_cast<LoopWorker*>(user)->setCurlTimer(milliseconds);
        return 0;
    }

    void watch(curl_socket_t fd, int what) {
        auto found = watches_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found == watches_.end()) return;
            if (opened_.count(fd)) {
                // A connection going idle stays registered with the loop until curl closes
                // it: the next exchange on it then costs no registration. Meanwhile a read
                // wait tells when its peer closes it.
                found->second->wanted = 0;
                if (!releasing_ && !recycling_ && !found->second->readArmed) {
                    startWait(found->second, asio::posix::descriptor_base::wait_read, &Watch::readArmed,
                              CURL_CSELECT_IN);
                }
                return;
            }
            forget(found);
            return;
        }
        if (found != watches_.end() && found->second->writeRegistered && !(what & CURL_POLL_OUT) &&
            !found->second->writeArmed) {
            // Once asked for writability the loop keeps reporting it, a wake-up for nothing on
            // every exchange: a connection that now only reads is registered afresh.
            forget(found);
            found = watches_.end();
        }
        if (found == watches_.end()) {
            try {
                found = watches_.emplace(fd, std::make_shared<Watch>(io_, fd)).first;
            } catch (...) {
                return;  // curl's own timeouts end the transfer
            }
        }
        found->second->wanted = what;
        arm(found->second);
    }

    bool stillWatched(const WatchPtr& watch) const {
        auto found = watches_.find(watch->fd);
        return found != watches_.end() && found->second == watch;
    }

    // Starting a wait re-arms the socket's registration with the loop, which reports bytes
    // that are already there: nothing that arrived while no wait was pending is missed.
    void arm(const WatchPtr& watch) {
        if ((watch->wanted & CURL_POLL_IN) && !watch->readArmed) {
            startWait(watch, asio::posix::descriptor_base::wait_read, &Watch::readArmed, CURL_CSELECT_IN);
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writeArmed) {
            watch->writeRegistered = true;
            startWait(watch, asio::posix::descriptor_base::wait_write, &Watch::writeArmed, CURL_CSELECT_OUT);
        }
    }

    void startWait(const WatchPtr& watch, asio::posix::descriptor_base::wait_type type, bool Watch::*armed,
                   int readiness) {
        watch.get()->*armed = true;
        watch->descriptor.async_wait(
            type, [self = shared_from_this(), watch, armed, readiness](boost::system::error_code error) {
                watch.get()->*armed = false;
                if (error || !self->stillWatched(watch)) return;
                self->socketReady(watch, readiness);
            });
    }

    // Released, not closed: the socket is curl's; pending waits end as aborted.
    void forget(std::unordered_map<curl_socket_t, WatchPtr>::iterator found) {
        found->second->descriptor.release();
        watches_.erase(found);
    }

    void socketOpened(curl_socket_t fd) override {
        // A watch under this number belongs to a socket closed without our hearing of it;
        // the new socket is not registered yet, so letting the old watch go touches nothing.
        if (auto found = watches_.find(fd); found != watches_.end()) forget(found);
        opened_.insert(fd);
    }

    void socketClosing(curl_socket_t fd) override {
        opened_.erase(fd);
        if (auto found = watches_.find(fd); found != watches_.end()) forget(found);
    }

    void socketReady(const WatchPtr& watch, int flags) {
        if (isClosed()) return;
        if (watch->wanted == 0 && flags == CURL_CSELECT_IN && opened_.count(watch->fd)) {
            pooledConnectionStirred();
            return;
        }
        if (!(watch->wanted & (flags == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
        act(watch->fd, flags);
        settle();
        if (stillWatched(watch)) arm(watch);
    }

    void setCurlTimer(long milliseconds) {
        if (!curlTimer_) return;
        curlTimer_->cancel();
        ++curlTimerGeneration_;
        timeoutDue_ = false;
        if (milliseconds < 0) return;
        if (milliseconds == 0 && busy_) {
            // "Now" (every new transfer asks for it): right after the current curl call.
            timeoutDue_ = true;
            return;
        }
        auto fire = [weak = weak_from_this(), generation = curlTimerGeneration_] {
            auto self = weak.lock();
            if (!self || self->isClosed() || generation != self->curlTimerGeneration_) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
            self->settle();
        };
        if (milliseconds == 0) {
            asio::post(io_, std::move(fire));
            return;
        }
        curlTimer_->expires_after(std::chrono::milliseconds(milliseconds));
        curlTimer_->async_wait([fire = std::move(fire)](boost::system::error_code error) {
            if (!error) fire();
        });
    }

    // Our own idle and total limits: one timer for the earliest deadline. Activity only
    // moves deadlines later, so the timer may fire early; it then looks again.
    void scheduleDeadline(Clock::time_point deadline) {
        if (!deadlineTimer_ || deadline >= deadlineArmedFor_) return;
        deadlineArmedFor_ = deadline;
        deadlineTimer_->expires_at(deadline);
        deadlineTimer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (error) return;
            auto self = weak.lock();
            if (!self || self->isClosed()) return;
            self->deadlineArmedFor_ = Clock::time_point::max();
            const int wait = self->enforceDeadlines();
            self->settle();
            if (!self->active_.empty()) self->scheduleDeadline(Clock::now() + std::chrono::milliseconds(wait));
        });
    }

    asio::io_context& io_;
    const std::thread::id loopThread_;
    bool busy_ = false;        // inside a curl call (loop thread only)
    bool timeoutDue_ = false;  // curl asked for a timeout of zero while busy
    std::unique_ptr<asio::steady_timer> curlTimer_;
    std::unique_ptr<asio::steady_timer> deadlineTimer_;
    std::unique_ptr<asio::steady_timer> idleTimer_;  // the pool idle with no exchange running
    bool idleTimerArmed_ = false;
    Clock::time_point lastActive_ = Clock::now();  // when an exchange last ran
    bool wasActive_ = false;
    bool peerLeftPool_ = false;  // a pooled connection stirred while exchanges ran
    bool releasing_ = false;     // the server stops: no more waits for pooled connections
    bool recycling_ = false;     // inside recyclePool
    std::uint64_t curlTimerGeneration_ = 0;  // a replaced or cancelled curl timeout does not fire
    Clock::time_point deadlineArmedFor_ = Clock::time_point::max();
    std::unordered_map<curl_socket_t, WatchPtr> watches_;
    std::unordered_set<curl_socket_t> opened_;  // sockets curl opened through us and has not closed
    std::mutex closeMutex_;
    bool closed_ = false;
};

thread_local std::shared_ptr<LoopWorker> currentLoopWorker;

}  // namespace

std::shared_ptr<Worker> loopWorkerOfThisThread() {
    return currentLoopWorker;
}

}  // namespace transfers

void prepareTransfers() { transfers::pool(); }

LoopTransfers::LoopTransfers(boost::asio::io_context& io) {
    prepareTransfers();  // curl's global set-up happens once, before any multi handle
    auto worker = std::make_shared<transfers::LoopWorker>(io);
    previous_ = std::move(transfers::currentLoopWorker);
    transfers::currentLoopWorker = worker;
    worker_ = std::move(worker);
}

void releaseLoopConnections() {
    if (transfers::currentLoopWorker) transfers::currentLoopWorker->releasePool();
}

LoopTransfers::~LoopTransfers() {
    if (auto worker = std::static_pointer_cast<transfers::LoopWorker>(worker_)) worker->close();
    transfers::currentLoopWorker = std::static_pointer_cast<transfers::LoopWorker>(std::move(previous_));
}

}  // namespace corvane::UpstreamClient
