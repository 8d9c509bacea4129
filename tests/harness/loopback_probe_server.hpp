#pragma once
// A one-request HTTP server on loopback that records what it was sent and answers with a
// canned status and body: enough to stand in for the proxy in front of a probe or an engine.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace wayloft::testing {

struct RecordedRequest {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

class LoopbackProbeServer {
public:
    // Port 0 takes an ephemeral one. Throws when it cannot listen. A stalling server sends the
    // head and announces one more byte than `body`, then waits for the client to give up; with
    // status 0 it answers nothing at all and waits the same way. A client that comes later
    // than `wait` is not served.
    LoopbackProbeServer(int status, std::string body, int port = 0, bool stalls = false,
                        std::chrono::seconds wait = std::chrono::seconds(30));
    ~LoopbackProbeServer();
    LoopbackProbeServer(const LoopbackProbeServer&) = delete;
    LoopbackProbeServer& operator=(const LoopbackProbeServer&) = delete;

    int port() const { return port_; }
    // Waits for the one exchange; what arrived (empty when nothing did).
    RecordedRequest request();
    // Whether the whole request arrived within `limit`; the exchange may still go on.
    bool requestArrived(std::chrono::milliseconds limit);

private:
    void serve();
    void closeConnection(int connection);

    int listener_ = -1;
    int port_ = 0;
    int status_;
    std::string body_;
    bool stalls_;
    std::chrono::seconds wait_;
    RecordedRequest request_;
    int connection_ = -1;  // the one exchange's, under mutex_
    std::mutex mutex_;
    std::condition_variable arrival_;
    bool arrived_ = false;
    std::thread thread_;
};

}  // namespace wayloft::testing
