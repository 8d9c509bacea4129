/*
 * Runs a one-request HTTP server on the loopback interface. The constructor binds and listens,
 * then starts one thread running serve, which waits up to wait_ for a client, reads one request
 * into request_ and then replies or holds the connection open. connection_ and arrived_ are shared
 * between that thread and callers under mutex_, and arrival_ wakes requestArrived once reading
 * ends. request joins the thread before returning request_, so the record is read only after serve
 * has stopped writing it. The destructor shuts down the listener and any open connection before
 * joining the thread.
 */
#include "loopback_probe_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace wayloft::testing {

LoopbackProbeServer::LoopbackProbeServer(int status, std::string body, int port, bool stalls,
                                         std::chrono::seconds wait)
    : status_(status), body_(std::move(body)), stalls_(stalls), wait_(wait) {
    // SOCK_CLOEXEC keeps the listener out of the programs the tests start.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a fixed port be bound again while an earlier socket on it is still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket, bind or listen throws before any thread is started.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
        throw std::runtime_error("cannot listen on loopback");
    // With port 0, this reads back the ephemeral port the kernel chose, so port() reports a usable
    // number.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, so serve finds a listening socket and port_ is already set.
    thread_ = std::thread([this] { serve(); });
}

LoopbackProbeServer::~LoopbackProbeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        // This is done under the lock because serve sets and clears connection_; the shutdown ends
        // a recv that is blocked in the stall or status-0 drain loops.
        if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

// After the join, serve no longer writes request_, and later calls return the same record; if no
// client came within wait_, the record stays default and empty.
RecordedRequest LoopbackProbeServer::request() {
    if (thread_.joinable()) thread_.join();
    return request_;
}

// Returns false on timeout, and also after the full limit when serve ended with a partial request,
// because arrived_ then stays false.
bool LoopbackProbeServer::requestArrived(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrival_.wait_for(lock, limit, [&] { return arrived_; });
}

void LoopbackProbeServer::serve() {
    pollfd waiting{listener_, POLLIN, 0};
    // For example, wait_ of 30 s becomes 30000 ms for poll. A timeout or an error ends serve
    // without accepting, leaving request_ empty.
    if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(wait_).count())) <= 0) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    {
        std::lock_guard lock(mutex_);
        // This is published so the destructor can shut the connection down.
        connection_ = connection;
    }
    std::string received;
    std::size_t headEnd = std::string::npos, contentLength = 0;
    char buffer[4096];
    for (;;) {
        // Reading stops once the head, its blank line and the announced body are all in: with
        // headEnd 100 and Content-Length 5, that takes 109 bytes.
        if (headEnd != std::string::npos && received.size() >= headEnd + 4 + contentLength) break;
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        // The head is parsed only once, when the blank line first appears.
        if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
            std::size_t lineEnd = received.find("\r\n");
            std::string requestLine = received.substr(0, lineEnd);
            std::size_t space = requestLine.find(' ');
            request_.method = requestLine.substr(0, space);
            // The target is the text between the first and last spaces, so "GET /v1/models
            // HTTP/1.1" gives "/v1/models".
            request_.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
            for (std::size_t at = lineEnd + 2; at < headEnd;) {
                std::size_t end = received.find("\r\n", at);
                std::string line = received.substr(at, end - at);
                std::size_t colon = line.find(':');
                std::string name = line.substr(0, colon);
                // Header names are lower-cased so the content-length lookup ignores case; a
                // repeated name keeps its last value.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request_.headers[name] = value;
                at = end + 2;
            }
            if (auto found = request_.headers.find("content-length"); found != request_.headers.end())
                contentLength = std::stoul(found->second);
        }
    }
    // The body is at most contentLength bytes; extra bytes are dropped, and a short read keeps
    // what came.
    if (headEnd != std::string::npos) request_.body = received.substr(headEnd + 4, contentLength);
    {
        std::lock_guard lock(mutex_);
        arrived_ = headEnd != std::string::npos && received.size() >= headEnd + 4 + contentLength;
    }
    arrival_.notify_all();
    // Status 0 sends nothing and drains the connection until the client closes or the destructor
    // shuts it down.
    if (status_ == 0) {
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        closeConnection(connection);
        return;
    }
    // A stalling reply announces one byte more than it sends: a body of "{}" goes out with
    // Content-Length: 3.
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body_.size() + (stalls_ ? 1 : 0)) +
                        "\r\nConnection: close\r\n\r\n" + body_;
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (stalls_ && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    closeConnection(connection);
}

// connection_ is cleared under the lock before the close, so the destructor never shuts down a
// closed descriptor number.
void LoopbackProbeServer::closeConnection(int connection) {
    std::lock_guard lock(mutex_);
    connection_ = -1;
    ::close(connection);
}

}  // namespace wayloft::testing
