#include "core/upstream/transfer_pool.hpp"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/format/text.hpp"
#include "core/platform/open_file_limit.hpp"
#include "core/upstream/line_splitter.hpp"

namespace corvane::UpstreamClient {
namespace {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

class Worker;

// Why we stopped a transfer ourselves.
enum class Abort { none, errorBodyFull, bodyTooLarge, timedOut };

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

std::atomic<long long> idleConnectionLimitSeconds{defaultPooledConnectionIdleLimit.count()};

std::chrono::seconds idleConnectionLimit() {
    return std::chrono::seconds(idleConnectionLimitSeconds.load(std::memory_order_relaxed));
}

std::exception_ptr cancellationError() {
    return std::make_exception_ptr(TransportError(TransportErrorCode::cancelled, "cancelled"));
}

std::exception_ptr curlError(CURLcode code, const char* detail) {
    std::string description = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return std::make_exception_ptr(TransportError(TransportErrorCode::timedOut, "The request timed out."));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return std::make_exception_ptr(TransportError(TransportErrorCode::cannotFindHost,
                                                      "A server with the specified hostname could not be found."));
    case CURLE_COULDNT_CONNECT:
        return std::make_exception_ptr(
            TransportError(TransportErrorCode::cannotConnectToHost, "Could not connect to the server."));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return std::make_exception_ptr(
            TransportError(TransportErrorCode::networkConnectionLost, "The network connection was lost."));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
        return std::make_exception_ptr(UpstreamError::invalidResponse());
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return std::make_exception_ptr(TransportError(TransportErrorCode::secureConnectionFailed, description));
    case CURLE_URL_MALFORMAT:
        return std::make_exception_ptr(TransportError(TransportErrorCode::badURL, description));
    default:
        return std::make_exception_ptr(TransportError(TransportErrorCode::unknown, description));
    }
}

template <typename Handler, typename Value>
void runHandler(Handler& handler, Value&& value) {
    if (!handler) return;
    // A throwing handler must not take the worker thread down with it.
    try {
        handler(std::forward<Value>(value));
    } catch (...) {
    }
}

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

class ThreadWorker final : public Worker {
public:
    ThreadWorker() : thread_([this] { run(); }) {}

    void submit(Action action, TransferPtr transfer) override {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back({action, std::move(transfer)});
        }
        curl_multi_wakeup(multi_);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    struct Command {
        Action action;
        TransferPtr transfer;
    };

    void run();
    bool processCommands();

    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    std::thread thread_;
};

// ---- curl callbacks (worker thread) ----

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    transfer->lastActivity = Clock::now();
    if (transfer->headComplete) return total;  // trailers
    std::string_view line(data, total);
    if (text::hasPrefix(line, "HTTP/")) {
        transfer->responseHeaders.clear();
        return total;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) {
            transfer->responseHeaders.clear();  // an interim answer; the real one follows
        } else {
            transfer->status = code;
            transfer->headComplete = true;
        }
        return total;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') return total;
    std::string name(line.substr(0, colon));
    std::string value = text::trimmed(line.substr(colon + 1));
    if (text::isValidUtf8(name) && text::isValidUtf8(value)) {
        transfer->responseHeaders.emplace_back(std::move(name), std::move(value));
    }
    return total;
}

size_t collectBody(Transfer& transfer, std::string_view bytes) {
    const bool errorStatus = transfer.status >= 300;
    const std::size_t limit = errorStatus ? maxErrorBodyBytes : maxResponseBodyBytes;
    const std::size_t room = limit - std::min(limit, transfer.body.size());
    if (bytes.size() <= room) {
        transfer.body.append(bytes);
        return bytes.size();
    }
    if (errorStatus) {
        transfer.body.append(bytes.substr(0, room));
        transfer.abort = Abort::errorBodyFull;
    } else {
        transfer.abort = Abort::bodyTooLarge;
    }
    return 0;  // stops the transfer
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    if (transfer->cancelled) return 0;
    transfer->lastActivity = Clock::now();
    if (!transfer->headComplete) {
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
        transfer->headComplete = true;
    }
    std::string_view bytes(data, total);
    if (!transfer->streaming || transfer->status >= 300) {
        return collectBody(*transfer, bytes) == total ? total : 0;
    }

    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->pendingBytes >= maxPendingLineBytes || transfer->pending.size() >= maxPendingLines) {
            // The reader lags: keep these bytes in curl until it catches up.
            transfer->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    auto& lines = transfer->scratchLines;
    lines.clear();
    if (!transfer->splitter.feed(bytes, lines)) {
        transfer->abort = Abort::bodyTooLarge;
        return 0;
    }
    if (lines.empty()) return total;

    std::function<void(LineStream::Chunk)> reader;
    LineStream::Chunk chunk;
    {
        std::lock_guard lock(transfer->mutex);
        for (auto& line : lines) {
            transfer->pendingBytes += line.size();
            transfer->pending.push_back(std::move(line));
        }
        if (transfer->reader) {
            reader = std::move(transfer->reader);
            transfer->reader = nullptr;
            chunk.lines.swap(transfer->pending);
            transfer->pendingBytes = 0;
        }
    }
    runHandler(reader, std::move(chunk));
    return total;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadNow) {
    auto* transfer = static_cast<Transfer*>(user);
    if (uploadNow != transfer->uploaded) {
        transfer->uploaded = uploadNow;
        transfer->lastActivity = Clock::now();
    }
    return 0;
}

// ---- worker ----

void ThreadWorker::run() {
    while (true) {
        if (!processCommands()) break;
        int running = 0;
        curl_multi_perform(multi_, &running);
        readMessages();
        int wait = enforceDeadlines();
        long curlWait = -1;
        curl_multi_timeout(multi_, &curlWait);
        if (curlWait >= 0) wait = std::min<long>(wait, curlWait);
        curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    // Leaving for good (process exit).
    dropAll();
}

bool ThreadWorker::processCommands() {
    std::vector<Command> commands;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        commands.swap(commands_);
    }
    for (auto& command : commands) handle(command.action, command.transfer);
    return true;
}

void Worker::handle(Action action, const TransferPtr& transfer) {
    switch (action) {
    case Action::start: begin(transfer); break;
    case Action::resume: resume(transfer); break;
    case Action::fail: {
        std::exception_ptr error;
        {
            std::lock_guard lock(transfer->mutex);
            error = transfer->error;
        }
        deliver(transfer, std::nullopt, error);
        break;
    }
    case Action::cancel:
        if (transfer->easy && active_.count(transfer->easy)) {
            detach(transfer);
            deliver(transfer, std::nullopt, cancellationError());
        }
        break;
    }
}

curl_socket_t Worker::openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        transfer->socketOwner->socketOpened(fd);
    } else if (errno == EMFILE || errno == ENFILE) {
        transfer->descriptorsRanOut = true;
    }
    return fd;
}

int Worker::closeSocket(void* user, curl_socket_t fd) {
    static_cast<Worker*>(user)->socketClosing(fd);
    return ::close(fd);
}

void Worker::dropAll() {
    for (auto& [easy, transfer] : active_) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
        transfer->easy = nullptr;
    }
    active_.clear();
}

void Worker::begin(const TransferPtr& transfer) {
    if (transfer->cancelled) {
        deliver(transfer, std::nullopt, cancellationError());
        return;
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
        deliver(transfer, std::nullopt, curlError(CURLE_OUT_OF_MEMORY, nullptr));
        return;
    }
    transfer->easy = easy;
    const TransferSetup& setup = transfer->setup;
    curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idleConnectionLimit().count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    // Opening is per transfer (its failure belongs to it); closing may come after the
    // transfer is gone, from the connection cache, so it goes to the worker.
    transfer->socketOwner = this;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<Worker*>(this));
    if (setup.bypassProxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    if (setup.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, setup.body->data());
        if (setup.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, setup.method.c_str());
    } else if (setup.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (setup.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, setup.method.c_str());
    }

    for (const auto& [name, value] : setup.headers) {
        // "Name;" is curl's spelling of a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a large body.
    transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

    transfer->started = transfer->lastActivity = Clock::now();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        curl_easy_cleanup(easy);
        transfer->easy = nullptr;
        deliver(transfer, std::nullopt, curlError(CURLE_FAILED_INIT, nullptr));
        return;
    }
    active_.emplace(easy, transfer);
}

void Worker::resume(const TransferPtr& transfer) {
    {
        std::lock_guard lock(transfer->mutex);
        transfer->resumeRequested = false;
    }
    if (!transfer->easy || !active_.count(transfer->easy) || !transfer->paused) return;
    transfer->paused = false;
    // Time spent paused for a slow reader is not upstream silence.
    transfer->lastActivity = Clock::now();
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
}

void Worker::detach(const TransferPtr& transfer) {
    CURL* easy = transfer->easy;
    if (!easy) return;
    active_.erase(easy);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    transfer->easy = nullptr;
}

void Worker::readMessages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end()) continue;
        TransferPtr transfer = found->second;
        complete(transfer, message->data.result);
    }
}

void Worker::complete(const TransferPtr& transfer, CURLcode result) {
    std::string detail = transfer->errorBuffer;
    detach(transfer);
    if (transfer->cancelled) return deliver(transfer, std::nullopt, cancellationError());
    switch (transfer->abort) {
    case Abort::timedOut:
        return deliver(transfer, std::nullopt, curlError(CURLE_OPERATION_TIMEDOUT, nullptr));
    case Abort::bodyTooLarge:
        return deliver(transfer, std::nullopt, std::make_exception_ptr(UpstreamError::responseTooLarge()));
    case Abort::errorBodyFull:
        result = CURLE_OK;  // the error body is kept up to its limit
        break;
    case Abort::none:
        break;
    }
    if (result == CURLE_COULDNT_CONNECT && transfer->descriptorsRanOut) {
        return deliver(transfer, std::nullopt,
                       std::make_exception_ptr(TransportError(TransportErrorCode::outOfDescriptors,
                                                              outOfDescriptorsMessage(openfiles::softLimit()))));
    }
    if (result != CURLE_OK) return deliver(transfer, std::nullopt, curlError(result, detail.c_str()));
    if (transfer->status < 100 || transfer->status > 999) {
        return deliver(transfer, std::nullopt, std::make_exception_ptr(UpstreamError::invalidResponse()));
    }
    const int status = static_cast<int>(transfer->status);
    if (!transfer->streaming) {
        return deliver(transfer,
                       UpstreamResponse{status, std::move(transfer->responseHeaders), std::move(transfer->body)},
                       nullptr);
    }
    if (status >= 300) {
        return deliver(transfer, std::nullopt,
                       std::make_exception_ptr(UpstreamError::httpError(status, std::move(transfer->body))));
    }
    deliver(transfer, std::nullopt, nullptr);
}

// Hands the end of a transfer to whoever waits for it, exactly once.
void Worker::deliver(const TransferPtr& transfer, std::optional<UpstreamResponse> response, std::exception_ptr error) {
    if (!transfer->streaming) {
        std::function<void(ForwardResult)> done;
        {
            std::lock_guard lock(transfer->mutex);
            if (transfer->finished) return;
            transfer->finished = true;
            done = std::move(transfer->done);
            transfer->done = nullptr;
        }
        runHandler(done, ForwardResult{std::move(response), error});
        return;
    }
    std::vector<std::string> lastLines;
    if (!error) transfer->splitter.finish(lastLines);
    std::function<void(LineStream::Chunk)> reader;
    LineStream::Chunk chunk;
    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->finished) return;
        transfer->finished = true;
        transfer->error = error;
        if (transfer->cancelled) {
            transfer->pending.clear();
            transfer->pendingBytes = 0;
        }
        for (auto& line : lastLines) transfer->pending.push_back(std::move(line));
        if (transfer->reader) {
            reader = std::move(transfer->reader);
            transfer->reader = nullptr;
            chunk.lines.swap(transfer->pending);
            transfer->pendingBytes = 0;
            chunk.finished = true;
            chunk.error = error;
        }
    }
    runHandler(reader, std::move(chunk));
}

// Ends transfers that stayed silent too long or ran past their total; returns the
// milliseconds until the next such deadline.
Clock::time_point Worker::deadlineOf(const Transfer& transfer) {
    const auto& setup = transfer.setup;
    auto deadline = Clock::time_point::max();
    if (!transfer.paused) {
        deadline = transfer.lastActivity + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(setup.idleTimeoutSeconds));
    }
    if (setup.totalTimeoutSeconds) {
        deadline = std::min(deadline, transfer.started + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(*setup.totalTimeoutSeconds)));
    }
    return deadline;
}

int Worker::enforceDeadlines() {
    constexpr int idleWaitMilliseconds = 60'000;
    if (active_.empty()) return idleWaitMilliseconds;
    const auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(idleWaitMilliseconds);
    std::vector<TransferPtr> expired;
    for (const auto& [easy, transfer] : active_) {
        const auto deadline = deadlineOf(*transfer);
        if (deadline <= now) expired.push_back(transfer);
        else next = std::min(next, deadline);
    }
    for (const auto& transfer : expired) {
        transfer->abort = Abort::timedOut;
        complete(transfer, CURLE_OPERATION_TIMEDOUT);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(wait, 1, idleWaitMilliseconds));
}

// ---- the event-loop driver ----

// Runs a multi handle on the Asio event loop of the thread that owns it: curl's sockets
// are watched by the loop and its timer is a loop timer, so a transfer started by a
// connection's coroutine is served on that coroutine's thread.
class LoopWorker final : public Worker, public std::enable_shared_from_this<LoopWorker> {
public:
    explicit LoopWorker(asio::io_context& io)
        : io_(io), loopThread_(std::this_thread::get_id()), curlTimer_(std::make_unique<asio::steady_timer>(io)),
          deadlineTimer_(std::make_unique<asio::steady_timer>(io)),
          idleTimer_(std::make_unique<asio::steady_timer>(io)) {
        configureMulti();
    }

    void submit(Action action, TransferPtr transfer) override {
        {
            std::lock_guard lock(closeMutex_);
            if (closed_) return;  // the loop is gone, and with it whoever waited
            if (std::this_thread::get_id() != loopThread_ || busy_) {
                asio::post(io_, [weak = weak_from_this(), action, transfer = std::move(transfer)] {
                    if (auto self = weak.lock()) self->run(action, transfer);
                });
                return;
            }
        }
        // Already on the loop and outside curl: no need to go round the loop.
        run(action, transfer);
    }

    // On the loop's thread when its server stops: the pooled connections are closed now (or
    // once the last exchange ends) and no wait for them is left to keep the loop running.
    void releasePool() {
        if (isClosed()) return;
        releasing_ = true;
        cancelIdleTimer();
        if (active_.empty()) recyclePool();
    }

    // On the loop's thread once its loop has stopped: nothing of the loop is touched afterwards.
    void close() {
        {
            std::lock_guard lock(closeMutex_);
            closed_ = true;
        }
        // Closing the multi handle later must not reach back into the loop.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        dropAll();
        for (auto& [fd, watch] : watches_) watch->descriptor.release();
        watches_.clear();
        curlTimer_.reset();
        deadlineTimer_.reset();
        idleTimer_.reset();
    }

private:
    struct Watch {
        Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;
        bool readArmed = false;
        bool writeArmed = false;
        bool writeRegistered = false;  // a write wait was ever started
    };
    using WatchPtr = std::shared_ptr<Watch>;

    bool isClosed() {
        std::lock_guard lock(closeMutex_);
        return closed_;
    }

    void run(Action action, const TransferPtr& transfer) {
        if (isClosed()) return;
        busy_ = true;
        handle(action, transfer);
        busy_ = false;
        if ((action == Action::start || action == Action::resume) && transfer->easy) {
            scheduleDeadline(deadlineOf(*transfer));
        }
        runDueTimeouts();
        settle();
    }

    // Curl called from the loop; a timeout of zero it asks for meanwhile runs right after.
    void act(curl_socket_t fd, int flags) {
        int running = 0;
        busy_ = true;
        curl_multi_socket_action(multi_, fd, flags, &running);
        busy_ = false;
        runDueTimeouts();
    }

    void runDueTimeouts() {
        while (timeoutDue_ && !isClosed()) {
            timeoutDue_ = false;
            int running = 0;
            busy_ = true;
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            busy_ = false;
        }
    }

    // Collects finished transfers. With none left, no timer of ours stays pending: an idle
    // worker must not keep its loop from ending.
    void settle() {
        readMessages();
        if (active_.empty() && deadlineTimer_ && deadlineArmedFor_ != Clock::time_point::max()) {
            deadlineArmedFor_ = Clock::time_point::max();
            deadlineTimer_->cancel();
        }
        if (!active_.empty() || wasActive_) lastActive_ = Clock::now();
        wasActive_ = !active_.empty();
        if (active_.empty() && !isClosed()) {
            if (peerLeftPool_ || releasing_) {
                recyclePool();
            } else if (!opened_.empty()) {
                armIdleTimer();
            }
        }
    }

    void configureMulti() {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    // Curl closes pooled connections only when it next connects somewhere. With no exchange
    // running, a fresh multi handle closes them all now (through closeSocket, which lets
    // their watches go): a connection its peer closed, or one idle past the limit, must not
    // wait in CLOSE-WAIT for the next burst.
    void recyclePool() {
        if (!active_.empty() || busy_ || isClosed()) return;
        peerLeftPool_ = false;
        cancelIdleTimer();
        if (opened_.empty()) return;
        busy_ = true;
        recycling_ = true;
        curl_multi_cleanup(multi_);
        multi_ = curl_multi_init();
        configureMulti();
        recycling_ = false;
        busy_ = false;
        // Sockets curl never reported closed are not ours to watch any longer.
        for (auto& [fd, watch] : watches_) watch->descriptor.release();
        watches_.clear();
        opened_.clear();
    }

    void armIdleTimer() {
        if (!idleTimer_ || idleTimerArmed_ || releasing_) return;
        idleTimerArmed_ = true;
        idleTimer_->expires_at(lastActive_ + idleConnectionLimit());
        idleTimer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self) return;
            self->idleTimerArmed_ = false;
            // While exchanges run, curl's own age limit handles what they leave idle; the
            // next idle moment arms this again.
            if (error || self->isClosed() || !self->active_.empty()) return;
            if (Clock::now() - self->lastActive_ >= idleConnectionLimit()) {
                self->recyclePool();
            } else if (!self->opened_.empty()) {
                self->armIdleTimer();
            }
        });
    }

    void cancelIdleTimer() {
        if (idleTimer_ && idleTimerArmed_) idleTimer_->cancel();
    }

    // Bytes or the end on a pooled connection nobody uses: it cannot be reused.
    void pooledConnectionStirred() {
        peerLeftPool_ = true;
        if (active_.empty()) recyclePool();
    }

    static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        static_cast<LoopWorker*>(user)->watch(fd, what);
        return 0;
    }

    static int onTimer(CURLM*, long milliseconds, void* user) {
        static_cast<LoopWorker*>(user)->setCurlTimer(milliseconds);
        return 0;
    }

    void watch(curl_socket_t fd, int what) {
        auto found = watches_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found == watches_.end()) return;
            if (opened_.count(fd)) {
                // A connection going idle stays registered with the loop until curl closes
                // it: the next exchange on it then costs no registration. Meanwhile a read
                // wait tells when its peer closes it.
                found->second->wanted = 0;
                if (!releasing_ && !recycling_ && !found->second->readArmed) {
                    startWait(found->second, asio::posix::descriptor_base::wait_read, &Watch::readArmed,
                              CURL_CSELECT_IN);
                }
                return;
            }
            forget(found);
            return;
        }
        if (found != watches_.end() && found->second->writeRegistered && !(what & CURL_POLL_OUT) &&
            !found->second->writeArmed) {
            // Once asked for writability the loop keeps reporting it, a wake-up for nothing on
            // every exchange: a connection that now only reads is registered afresh.
            forget(found);
            found = watches_.end();
        }
        if (found == watches_.end()) {
            try {
                found = watches_.emplace(fd, std::make_shared<Watch>(io_, fd)).first;
            } catch (...) {
                return;  // curl's own timeouts end the transfer
            }
        }
        found->second->wanted = what;
        arm(found->second);
    }

    bool stillWatched(const WatchPtr& watch) const {
        auto found = watches_.find(watch->fd);
        return found != watches_.end() && found->second == watch;
    }

    // Starting a wait re-arms the socket's registration with the loop, which reports bytes
    // that are already there: nothing that arrived while no wait was pending is missed.
    void arm(const WatchPtr& watch) {
        if ((watch->wanted & CURL_POLL_IN) && !watch->readArmed) {
            startWait(watch, asio::posix::descriptor_base::wait_read, &Watch::readArmed, CURL_CSELECT_IN);
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writeArmed) {
            watch->writeRegistered = true;
            startWait(watch, asio::posix::descriptor_base::wait_write, &Watch::writeArmed, CURL_CSELECT_OUT);
        }
    }

    void startWait(const WatchPtr& watch, asio::posix::descriptor_base::wait_type type, bool Watch::*armed,
                   int readiness) {
        watch.get()->*armed = true;
        watch->descriptor.async_wait(
            type, [self = shared_from_this(), watch, armed, readiness](boost::system::error_code error) {
                watch.get()->*armed = false;
                if (error || !self->stillWatched(watch)) return;
                self->socketReady(watch, readiness);
            });
    }

    // Released, not closed: the socket is curl's; pending waits end as aborted.
    void forget(std::unordered_map<curl_socket_t, WatchPtr>::iterator found) {
        found->second->descriptor.release();
        watches_.erase(found);
    }

    void socketOpened(curl_socket_t fd) override {
        // A watch under this number belongs to a socket closed without our hearing of it;
        // the new socket is not registered yet, so letting the old watch go touches nothing.
        if (auto found = watches_.find(fd); found != watches_.end()) forget(found);
        opened_.insert(fd);
    }

    void socketClosing(curl_socket_t fd) override {
        opened_.erase(fd);
        if (auto found = watches_.find(fd); found != watches_.end()) forget(found);
    }

    void socketReady(const WatchPtr& watch, int flags) {
        if (isClosed()) return;
        if (watch->wanted == 0 && flags == CURL_CSELECT_IN && opened_.count(watch->fd)) {
            pooledConnectionStirred();
            return;
        }
        if (!(watch->wanted & (flags == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
        act(watch->fd, flags);
        settle();
        if (stillWatched(watch)) arm(watch);
    }

    void setCurlTimer(long milliseconds) {
        if (!curlTimer_) return;
        curlTimer_->cancel();
        ++curlTimerGeneration_;
        timeoutDue_ = false;
        if (milliseconds < 0) return;
        if (milliseconds == 0 && busy_) {
            // "Now" (every new transfer asks for it): right after the current curl call.
            timeoutDue_ = true;
            return;
        }
        auto fire = [weak = weak_from_this(), generation = curlTimerGeneration_] {
            auto self = weak.lock();
            if (!self || self->isClosed() || generation != self->curlTimerGeneration_) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
            self->settle();
        };
        if (milliseconds == 0) {
            asio::post(io_, std::move(fire));
            return;
        }
        curlTimer_->expires_after(std::chrono::milliseconds(milliseconds));
        curlTimer_->async_wait([fire = std::move(fire)](boost::system::error_code error) {
            if (!error) fire();
        });
    }

    // Our own idle and total limits: one timer for the earliest deadline. Activity only
    // moves deadlines later, so the timer may fire early; it then looks again.
    void scheduleDeadline(Clock::time_point deadline) {
        if (!deadlineTimer_ || deadline >= deadlineArmedFor_) return;
        deadlineArmedFor_ = deadline;
        deadlineTimer_->expires_at(deadline);
        deadlineTimer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (error) return;
            auto self = weak.lock();
            if (!self || self->isClosed()) return;
            self->deadlineArmedFor_ = Clock::time_point::max();
            const int wait = self->enforceDeadlines();
            self->settle();
            if (!self->active_.empty()) self->scheduleDeadline(Clock::now() + std::chrono::milliseconds(wait));
        });
    }

    asio::io_context& io_;
    const std::thread::id loopThread_;
    bool busy_ = false;        // inside a curl call (loop thread only)
    bool timeoutDue_ = false;  // curl asked for a timeout of zero while busy
    std::unique_ptr<asio::steady_timer> curlTimer_;
    std::unique_ptr<asio::steady_timer> deadlineTimer_;
    std::unique_ptr<asio::steady_timer> idleTimer_;  // the pool idle with no exchange running
    bool idleTimerArmed_ = false;
    Clock::time_point lastActive_ = Clock::now();  // when an exchange last ran
    bool wasActive_ = false;
    bool peerLeftPool_ = false;  // a pooled connection stirred while exchanges ran
    bool releasing_ = false;     // the server stops: no more waits for pooled connections
    bool recycling_ = false;     // inside recyclePool
    std::uint64_t curlTimerGeneration_ = 0;  // a replaced or cancelled curl timeout does not fire
    Clock::time_point deadlineArmedFor_ = Clock::time_point::max();
    std::unordered_map<curl_socket_t, WatchPtr> watches_;
    std::unordered_set<curl_socket_t> opened_;  // sockets curl opened through us and has not closed
    std::mutex closeMutex_;
    bool closed_ = false;
};

thread_local std::shared_ptr<LoopWorker> currentLoopWorker;

// ---- the pool ----

class Pool {
public:
    Pool() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::clamp(cores / 4, 1u, 4u);
        for (unsigned index = 0; index < count; ++index) workers_.push_back(std::make_shared<ThreadWorker>());
    }

    std::shared_ptr<Worker> next() {
        return workers_[counter_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
    }

    void stop() {
        for (auto& worker : workers_) worker->stop();
    }

private:
    std::vector<std::shared_ptr<ThreadWorker>> workers_;
    std::atomic<std::size_t> counter_{0};
};

Pool* poolInstance = nullptr;

void stopPoolAtExit() {
    if (poolInstance) poolInstance->stop();
}

Pool& pool() {
    static Pool* instance = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        poolInstance = new Pool();  // lives for the whole process
        // Registered after the TLS library's own exit handler, so it runs first.
        std::atexit(stopPoolAtExit);
        return poolInstance;
    }();
    return *instance;
}

// The event loop of this thread when it serves transfers itself, else a pool thread.
std::shared_ptr<Worker> workerForThisThread() {
    if (currentLoopWorker) return currentLoopWorker;
    return pool().next();
}

// ---- handles ----

class BufferedHandle final : public Exchange {
public:
    explicit BufferedHandle(TransferPtr transfer) : transfer_(std::move(transfer)) {}
    ~BufferedHandle() override { cancel(); }
    void cancel() override {
        if (transfer_->cancelled.exchange(true)) return;
        {
            std::lock_guard lock(transfer_->mutex);
            if (transfer_->finished) return;  // nothing left to stop
        }
        transfer_->worker->submit(Worker::Action::cancel, transfer_);
    }

private:
    TransferPtr transfer_;
};

class StreamHandle final : public LineStream {
public:
    explicit StreamHandle(TransferPtr transfer) : transfer_(std::move(transfer)) {}
    ~StreamHandle() override { cancel(); }

    void read(std::function<void(Chunk)> handler) override {
        Chunk chunk;
        bool resume = false;
        {
            std::lock_guard lock(transfer_->mutex);
            // After cancel() only the end is delivered, never a late line.
            if (!transfer_->finished && (transfer_->pending.empty() || transfer_->cancelled)) {
                transfer_->reader = std::move(handler);
                return;
            }
            chunk.lines.swap(transfer_->pending);
            transfer_->pendingBytes = 0;
            if (transfer_->finished) {
                chunk.finished = true;
                chunk.error = transfer_->error;
            } else if (transfer_->paused && !transfer_->resumeRequested) {
                transfer_->resumeRequested = true;
                resume = true;
            }
        }
        if (resume && transfer_->worker) transfer_->worker->submit(Worker::Action::resume, transfer_);
        runHandler(handler, std::move(chunk));
    }

    void cancel() override {
        if (transfer_->cancelled.exchange(true)) return;
        bool finished;
        {
            std::lock_guard lock(transfer_->mutex);
            finished = transfer_->finished;
        }
        if (finished) return;
        if (transfer_->worker) {
            transfer_->worker->submit(Worker::Action::cancel, transfer_);
            return;
        }
        // Never started: finish here.
        std::function<void(Chunk)> reader;
        Chunk chunk;
        {
            std::lock_guard lock(transfer_->mutex);
            if (transfer_->finished) return;
            transfer_->finished = true;
            transfer_->error = cancellationError();
            reader = std::move(transfer_->reader);
            transfer_->reader = nullptr;
            chunk.finished = true;
            chunk.error = transfer_->error;
        }
        runHandler(reader, std::move(chunk));
    }

private:
    TransferPtr transfer_;
};

}  // namespace

std::unique_ptr<Exchange> startBufferedTransfer(std::optional<TransferSetup> setup, std::exception_ptr setupError,
                                                std::function<void(ForwardResult)> done) {
    auto transfer = std::make_shared<Transfer>(false);
    transfer->done = std::move(done);
    transfer->worker = workerForThisThread();
    if (setup) {
        transfer->setup = std::move(*setup);
        transfer->worker->submit(Worker::Action::start, transfer);
    } else {
        transfer->error = setupError;
        transfer->worker->submit(Worker::Action::fail, transfer);
    }
    return std::make_unique<BufferedHandle>(std::move(transfer));
}

std::unique_ptr<LineStream> startStreamingTransfer(std::optional<TransferSetup> setup, std::exception_ptr setupError) {
    auto transfer = std::make_shared<Transfer>(true);
    if (setup) {
        transfer->setup = std::move(*setup);
        transfer->worker = workerForThisThread();
        transfer->worker->submit(Worker::Action::start, transfer);
    } else {
        transfer->finished = true;
        transfer->error = setupError;
    }
    return std::make_unique<StreamHandle>(std::move(transfer));
}

LoopTransfers::LoopTransfers(boost::asio::io_context& io) {
    pool();  // curl's global set-up happens once, before any multi handle
    auto worker = std::make_shared<LoopWorker>(io);
    previous_ = std::move(currentLoopWorker);
    currentLoopWorker = worker;
    worker_ = std::move(worker);
}

void setPooledConnectionIdleLimit(std::chrono::seconds limit) {
    idleConnectionLimitSeconds.store(std::max<long long>(limit.count(), 1), std::memory_order_relaxed);
}

void releaseLoopConnections() {
    if (currentLoopWorker) currentLoopWorker->releasePool();
}

LoopTransfers::~LoopTransfers() {
    if (auto worker = std::static_pointer_cast<LoopWorker>(worker_)) worker->close();
    currentLoopWorker = std::static_pointer_cast<LoopWorker>(std::move(previous_));
}

}  // namespace corvane::UpstreamClient
