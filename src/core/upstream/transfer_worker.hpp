#pragma once
// The base of both drivers: a curl multi handle, the transfers it runs, and what happens to
// one from its start to its end.
#include <curl/curl.h>

#include <exception>
#include <optional>
#include <unordered_map>

#include "core/upstream/transfer_record.hpp"

namespace corvane::UpstreamClient::transfers {

// One curl multi handle and its transfers. Two drivers run it: a thread of its own
// (ThreadWorker), or the event loop of the thread that starts the transfers
// (LoopWorker), which saves two thread hops per exchange.
class Worker {
public:
    enum class Action { start, cancel, resume, fail };

    Worker() : multi_(curl_multi_init()) {}
    virtual ~Worker() { curl_multi_cleanup(multi_); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Safe from any thread.
    virtual void submit(Action action, TransferPtr transfer) = 0;

protected:
    void handle(Action action, const TransferPtr& transfer);
    void begin(const TransferPtr& transfer);
    void resume(const TransferPtr& transfer);
    void detach(const TransferPtr& transfer);
    void complete(const TransferPtr& transfer, CURLcode result);
    void deliver(const TransferPtr& transfer, std::optional<UpstreamResponse> response, std::exception_ptr error);
    void readMessages();
    int enforceDeadlines();
    // Drops every transfer without calling anyone back.
    void dropAll();
    static Clock::time_point deadlineOf(const Transfer& transfer);

    // Every socket of this multi handle is opened and closed through these, so a driver can
    // follow a connection for its whole life rather than once per exchange. (Curl closes
    // its last connections from the destructor here, when only these no-op forms are left.)
    virtual void socketOpened(curl_socket_t) {}
    virtual void socketClosing(curl_socket_t) {}
    static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address);
    static int closeSocket(void* user, curl_socket_t fd);

    CURLM* multi_;
    std::unordered_map<CURL*, TransferPtr> active_;
};

}  // namespace corvane::UpstreamClient::transfers
