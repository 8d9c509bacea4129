#pragma once
// An HTTPS server on a loopback port for the update downloader: a fresh self-signed
// certificate for 127.0.0.1, and one canned answer per request from a handler.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace wayloft::testing {

class TlsLoopbackServer {
public:
    struct Answer {
        std::string bytes;  // the raw response
        // Then wait this long (or until the client goes) before closing.
        std::chrono::milliseconds stall{0};
    };
    using Handler = std::function<Answer(const std::string& target)>;

    // The certificate goes to `folder`/"server.pem". Throws when it cannot listen.
    TlsLoopbackServer(const std::filesystem::path& folder, Handler handler);
    ~TlsLoopbackServer();
    TlsLoopbackServer(const TlsLoopbackServer&) = delete;
    TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& target) const;
    const std::filesystem::path& certificate() const { return certificate_; }
    int requests() const { return requests_; }

    static std::string response(int status, const std::string& body, const std::string& headers = "");

private:
    void serve();

    Handler handler_;
    std::filesystem::path certificate_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace wayloft::testing
