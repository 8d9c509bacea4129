/*
 * Serves scripted HTTP replies on a loopback socket from one background thread. The constructor
 * binds port 0 so the kernel picks a free port, reads it back and starts serve(), which polls in
 * 50 ms steps to notice stopping_ and handles one connection to completion before accepting the
 * next. handle reads only the request head, records the parsed request, picks the target's reply
 * or the common one under mutex_, and writes a single response with Connection: close. The
 * destructor sets stopping_, joins the thread, then closes the listener.
 */
#include "support/fake_models_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::testing {

namespace {

constexpr std::size_t maxRequestHeadBytes = 64 * 1024;

// Statuses outside the table get the generic phrase "Status"; the number itself is always sent.
std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in the test process; send
        // reports an error instead.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client left; nothing more to do
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

ModelsReply ModelsReply::json(std::string body, int status) {
    return ModelsReply{status, std::move(body), {{"Content-Type", "application/json"}}};
}

ModelsReply ModelsReply::redirect(std::string location, int status) {
    return ModelsReply{status, "", {{"Location", std::move(location)}}};
}

// Ids go into the body as they are, so they must not contain quotes or backslashes. Example:
// {"a","b"} gives
// {"object":"list","data":[{"id":"a","object":"model"},{"id":"b","object":"model"}]}.
ModelsReply ModelsReply::listing(const std::vector<std::string>& ids) {
    std::string body = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) body += ",";
        body += R"({"id":")" + ids[i] + R"(","object":"model"})";
    }
    body += "]}";
    return json(std::move(body));
}

std::optional<std::string> ModelsRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::nullopt;
}

// Until setReply is called, each request gets an empty listing.
FakeModelsServer::FakeModelsServer() : reply_(ModelsReply::listing({})) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, once listener_ and port_ are set.
    thread_ = std::thread([this] { serve(); });
}

FakeModelsServer::~FakeModelsServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joining before closing keeps serve from polling a closed descriptor; the join can wait up to
    // one 50 ms poll, or longer while a connection is being handled.
    thread_.join();
    ::close(listener_);
}

std::string FakeModelsServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeModelsServer::setReply(ModelsReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void FakeModelsServer::setReplyFor(std::string target, ModelsReply reply) {
    std::lock_guard lock(mutex_);
    // A target set twice keeps one entry holding the newer reply.
    for (auto& [known, existing] : targetReplies_) {
        if (known == target) {
            existing = std::move(reply);
            return;
        }
    }
    targetReplies_.emplace_back(std::move(target), std::move(reply));
}

std::size_t FakeModelsServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::vector<ModelsRequest> FakeModelsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeModelsServer::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd poller{listener_, POLLIN, 0};
        // A timeout or an interrupted poll just loops back to check stopping_.
        if (::poll(&poller, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        ::close(client);
    }
}

void FakeModelsServer::handle(int client) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line ending the head or 64 KiB; a request body is never read. Each
    // read waits up to 5 s, and a silent or closed client is dropped unanswered and unrecorded.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < maxRequestHeadBytes) {
        pollfd poller{client, POLLIN, 0};
        if (::poll(&poller, 1, 5000) <= 0) return;
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }

    ModelsRequest request;
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    // Example: "GET /v1/models HTTP/1.1" gives method GET and target /v1/models.
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t position = lineEnd + 2;
    for (;;) {
        std::size_t end = head.find("\r\n", position);
        // Stops at the empty line ending the head; lines without a colon are skipped and leading
        // spaces of a value are trimmed.
        if (end == std::string::npos || end == position) break;
        std::string line = head.substr(position, end - position);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         valueStart == std::string::npos ? "" : line.substr(valueStart));
        }
        position = end + 2;
    }

    ModelsReply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        reply = reply_;
        for (const auto& [target, targetReply] : targetReplies_) {
            // setReplyFor keeps targets unique, so at most one entry overrides the common reply.
            if (target == request.target) reply = targetReply;
        }
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasContentType = false;
    for (const auto& [name, value] : reply.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
        response += name + ": " + value + "\r\n";
    }
    if (!hasContentType) response += "Content-Type: application/json\r\n";
    // Content-Length follows the body size and the server closes after each response, so clients
    // need no keep-alive handling.
    response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    response += reply.body;
    sendAll(client, response);
}

}  // namespace corvane::testing
