/*
 * Forwards TCP connections from an ephemeral loopback port to a fixed loopback target port, on one
 * background thread, and records the steady-clock time of the first accepted connection. The
 * constructor binds and listens, opens the wake pipe and then starts relay(). The destructor
 * closes the pipe's write end, which ends the loop, and joins the thread before closing the other
 * descriptors. Each turn, relay() rebuilds its poll set from the wake pipe, the listener and both
 * ends of every link, and accept() adds new links. Callers share only first_, guarded by mutex_.
 */
#include "watched_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wayloft::testing {
namespace {

// Port 0 lets the kernel pick a free port; the constructor reads the chosen one back with
// getsockname.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// False once `from` has closed or `to` takes nothing more.
bool pass(const pollfd& polled, int from, int to) {
    // No event on this end keeps the link open; hang-up and error events also set revents, so recv
    // then sees the close.
    if (!polled.revents) return true;
    char buffer[16384];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    // A short or failed send ends the link; MSG_NOSIGNAL turns a vanished peer into an error
    // return instead of SIGPIPE.
    return ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
}

}  // namespace

WatchedRelay::WatchedRelay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("cannot listen on loopback");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, once port_ and every descriptor are set, because relay() reads them.
    thread_ = std::thread([this] { relay(); });
}

// Closing the write end is the only stop signal. The join must come before the read end and
// listener close, since the thread still polls them.
WatchedRelay::~WatchedRelay() {
    ::close(wake_[1]);
    thread_.join();
    ::close(wake_[0]);
    ::close(listener_);
}

std::optional<std::chrono::steady_clock::time_point> WatchedRelay::firstConnection() const {
    std::lock_guard lock(mutex_);
    return first_;
}

// One thread for every link: each readable end's bytes go to its partner; either end closing
// closes both. The wake pipe closing ends it.
void WatchedRelay::relay() {
    std::vector<std::pair<int, int>> links;
    for (;;) {
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [a, b] : links) {
            watched.push_back({a, POLLIN, 0});
            watched.push_back({b, POLLIN, 0});
        }
        // An interrupted or failed poll just rebuilds the set and waits again.
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents) break;
        std::vector<std::pair<int, int>> open;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const auto [a, b] = links[i];
            // Entry 2 + 2i is link i's client end and 3 + 2i its server end, in the order pushed
            // above. If the client side fails, the server side is not read this turn.
            if (pass(watched[2 + 2 * i], a, b) && pass(watched[3 + 2 * i], b, a)) {
                open.push_back(links[i]);
            } else {
                ::close(a);
                ::close(b);
            }
        }
        links = std::move(open);
        // Accepting after the link pass keeps a new link out of this turn's index arithmetic; it
        // is polled from the next turn.
        if (watched[1].revents & POLLIN) accept(links);
    }
    for (const auto& [a, b] : links) {
        ::close(a);
        ::close(b);
    }
}

void WatchedRelay::accept(std::vector<std::pair<int, int>>& links) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    {
        std::lock_guard lock(mutex_);
        // The time is stamped before the target connect, so a client counts even when forwarding
        // it fails.
        if (!first_) first_ = std::chrono::steady_clock::now();
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    links.emplace_back(client, server);
}

}  // namespace wayloft::testing
