#pragma once
// One upstream transfer as the workers, curl's callbacks and the caller's handle share it,
// and the helpers they all use to end one.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/upstream/line_splitter.hpp"
#include "core/upstream/transfer_pool.hpp"

namespace corvane::UpstreamClient::transfers {

using Clock = std::chrono::steady_clock;

class Worker;

// Why we stopped a transfer ourselves. invalidHead: a compressed answer, or a head with a folded line.
enum class Abort { none, errorBodyFull, bodyTooLarge, timedOut, invalidHead };

struct Transfer {
    explicit Transfer(bool streaming) : streaming(streaming) {}
    ~Transfer() {
        if (headerList) curl_slist_free_all(headerList);
    }

    const bool streaming;
    TransferSetup setup;
    std::shared_ptr<Worker> worker;

    // Worker thread only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    long status = 0;
    bool headComplete = false;
    HTTPHeaderList responseHeaders;
    std::string body;  // buffered answer or error body
    Abort abort = Abort::none;
    LineSplitter splitter{maxLineBytes};
    Clock::time_point started;
    Clock::time_point lastActivity;
    curl_off_t uploaded = 0;
    std::vector<std::string> scratchLines;
    Worker* socketOwner = nullptr;   // whose sockets curl opens for this transfer
    bool descriptorsRanOut = false;  // a socket could not be made for lack of descriptors

    // Shared with the handle, under mutex.
    std::mutex mutex;
    std::vector<std::string> pending;
    std::size_t pendingBytes = 0;
    std::function<void(LineStream::Chunk)> reader;
    std::function<void(ForwardResult)> done;
    bool finished = false;
    std::exception_ptr error;
    bool resumeRequested = false;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> paused{false};
};

using TransferPtr = std::shared_ptr<Transfer>;

std::chrono::seconds idleConnectionLimit();
std::exception_ptr cancellationError();
std::exception_ptr curlError(CURLcode code, const char* detail);

template <typename Handler, typename Value>
void runHandler(Handler& handler, Value&& value) {
    if (!handler) return;
    // A throwing handler must not take the worker thread down with it.
    try {
        handler(std::forward<Value>(value));
    } catch (...) {
    }
}

}  // namespace corvane::UpstreamClient::transfers
