#pragma once
// A plain blocking HTTP/1.1 client over a loopback socket for socket-level tests:
// raw bytes out, parsed answers in, with a time limit on every wait.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // chunked bodies are joined

    std::optional<std::string> header(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    // One whole response, or nothing when the connection closed or the time ran out first.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until at least `count` bytes beyond what was consumed are buffered; returns them.
    std::string readAtLeast(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the peer closed (end of file or reset) within the time.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when bytes arrive within the time (they stay buffered).
    bool dataArrives(std::chrono::milliseconds timeout);
    void close();
    // Closes with a reset instead of an orderly end.
    void reset();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// "METHOD target HTTP/1.1", the fields, Content-Length for a body, the body.
std::string httpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "",
                        const std::string& version = "HTTP/1.1");

// A chat completion that asks for a stream of "count" from `model`, sent to the proxy on `port`
// from a thread of its own, so that the test can act while it is in flight.
class StreamingChat {
public:
    StreamingChat(std::uint16_t port, const std::string& model,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~StreamingChat();
    StreamingChat(const StreamingChat&) = delete;
    StreamingChat& operator=(const StreamingChat&) = delete;

    // The whole response once it ended; none when it was cut first, or `limit` passed.
    std::optional<RawResponse> answer();

private:
    std::optional<RawResponse> answer_;
    std::thread client_;
};

}  // namespace corvane::testing
