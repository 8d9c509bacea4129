#pragma once
// A one-request HTTP server on loopback that records what it was sent and answers with a
// canned status and body: enough to stand in for the proxy in front of curl.
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace wayloft::testing {

struct RecordedRequest {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::chrono::steady_clock::time_point arrived;  // when the connection was taken
};

class LoopbackProbeServer {
public:
    // Port 0 takes an ephemeral one. Throws when it cannot listen. A stalling server sends the
    // head and announces one more byte than `body`, then waits for the client to give up.
    LoopbackProbeServer(int status, std::string body, int port = 0, bool stalls = false);
    ~LoopbackProbeServer();
    LoopbackProbeServer(const LoopbackProbeServer&) = delete;
    LoopbackProbeServer& operator=(const LoopbackProbeServer&) = delete;

    int port() const { return port_; }
    // Waits for the one exchange; what arrived (empty when nothing did).
    RecordedRequest request();

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    int status_;
    std::string body_;
    bool stalls_;
    RecordedRequest request_;
    std::thread thread_;
};

}  // namespace wayloft::testing
