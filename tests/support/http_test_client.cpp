/*
 * RawConnection holds one loopback TCP socket. All reading goes through fill, which polls until a
 * deadline and appends to buffer_, and sets eof_ when the peer closes or the receive fails.
 * readResponse, readAtLeast, dataArrives and waitClosed each take from that shared buffer. Bytes
 * past one parsed response stay buffered for the next call. httpRequest builds the request text
 * those tests send, and StreamingChat runs one such exchange on its own thread.
 */
#include "support/http_test_client.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::testing {
namespace {

// Compares header names ignoring ASCII case, as HTTP field names require.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

// Returns the first match only; headerCount lets a test notice a field that appears twice.
std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RawResponse::headerCount(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& entry : headers) count += sameName(entry.first, name) ? 1 : 0;
    return count;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    // TCP_NODELAY disables Nagle's algorithm, so small writes go out at once instead of being
    // merged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawConnection::reset() {
    if (fd_ < 0) return;
    // A linger of zero seconds makes close() send a reset (RST) instead of a normal FIN.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        auto count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    // A timeout or poll error returns false with eof_ still false, which is how callers tell
    // running out of time from a close.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    auto count = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means an orderly close, and a negative count such as a reset counts as closed too.
    if (count <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

bool RawConnection::dataArrives(std::chrono::milliseconds timeout) {
    // Buffered bytes count at once and are not consumed.
    if (!buffer_.empty()) return true;
    return fill(std::chrono::steady_clock::now() + timeout);
}

std::string RawConnection::readAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // This can return fewer than count bytes on timeout or close, or more when one chunk
    // overshoots.
    while (buffer_.size() < count && fill(deadline)) {
    }
    std::string taken = std::move(buffer_);
    // A moved-from string has an unspecified value, so clear() makes the buffer empty again.
    buffer_.clear();
    return taken;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        // When fill fails because eof_ was just set, the loop ends and the call returns true.
        if (!fill(deadline) && !eof_) return false;
    }
    return true;
}

std::optional<RawResponse> RawConnection::readResponse(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    RawResponse response;
    std::string head = buffer_.substr(0, headEnd);
    std::size_t position = buffer_.size() >= headEnd + 4 ? headEnd + 4 : buffer_.size();
    auto lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    // In "HTTP/1.1 200 OK", columns 9 to 11 hold "200". The 12-character check above ensures they
    // exist.
    response.status = std::stoi(statusLine.substr(9, 3));
    std::size_t start = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace_back(line.substr(0, colon), value);
        }
        start = end + 2;
    }
    // Removes the head and its blank line, so the body starts at the front of buffer_.
    buffer_.erase(0, position);

    // Content-Length takes precedence over chunked transfer encoding.
    if (auto length = response.header("Content-Length")) {
        std::size_t size = std::stoul(*length);
        while (buffer_.size() < size) {
            if (!fill(deadline)) return std::nullopt;
        }
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return response;
    }
    if (response.header("Transfer-Encoding") == std::optional<std::string>("chunked")) {
        for (;;) {
            std::size_t sizeEnd;
            while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // Parses the hex size line. For "5\r\nhello\r\n", sizeEnd is 1, the loop waits for
            // 1+2+5+2 = 10 bytes and the body gains "hello".
            std::size_t size = std::stoul(buffer_.substr(0, sizeEnd), nullptr, 16);
            while (buffer_.size() < sizeEnd + 2 + size + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            response.body += buffer_.substr(sizeEnd + 2, size);
            buffer_.erase(0, sizeEnd + 2 + size + 2);
            // A zero-size chunk ends the body; its data and closing CRLF were consumed as an empty
            // chunk.
            if (size == 0) return response;
        }
    }
    // With no length and no chunking, the body runs until the peer closes; time running out first
    // gives nullopt.
    while (fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    response.body = std::move(buffer_);
    buffer_.clear();
    return response;
}

std::string httpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                        const std::string& version) {
    std::string text = method + " " + target + " " + version + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        // Either field stops Content-Length from being added for the body.
        hasLength = hasLength || sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding");
    }
    if (!body.empty() && !hasLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

// answer_ is declared before client_, so it already exists when the thread starts and writes to it
// through this.
StreamingChat::StreamingChat(std::uint16_t port, const std::string& model, std::chrono::milliseconds limit)
    : client_([this, port, model, limit] {
          RawConnection connection(port);
          connection.send(httpRequest(
              "POST", "/v1/chat/completions",
              {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
              R"({"model":")" + model + R"(","stream":true,"messages":[{"role":"user","content":"count"}]})"));
          answer_ = connection.readResponse(limit);
      }) {}

StreamingChat::~StreamingChat() {
    // Waits for the request to finish or for limit to pass, so the thread never outlives the
    // object.
    if (client_.joinable()) client_.join();
}

std::optional<RawResponse> StreamingChat::answer() {
    // Blocks until the exchange ends; later calls find the thread joined and return the stored
    // result.
    if (client_.joinable()) client_.join();
    return answer_;
}

}  // namespace corvane::testing
