/*
 * Takes each transfer from start to end on the thread that drives this multi handle. handle
 * dispatches the submitted actions. begin configures an easy handle and records it in active_.
 * readMessages and enforceDeadlines pass finished or expired transfers to complete, which detaches
 * the handle, turns the outcome into a response or an error, and calls deliver. Because only the
 * driving thread calls these methods, active_ and the worker-only Transfer fields take no lock.
 * Fields shared with the caller's handle are read and written under the Transfer's mutex, and
 * deliver's finished check ensures each waiter is called once.
 */
#include "core/upstream/transfer_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/platform/open_file_limit.hpp"
#include "core/upstream/transfer_callbacks.hpp"

namespace corvane::UpstreamClient::transfers {

void Worker::handle(Action action, const TransferPtr& transfer) {
    switch (action) {
    case Action::start: begin(transfer); break;
    case Action::resume: resume(transfer); break;
    // startBufferedTransfer stored the setup error before submitting this action.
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
        // Cancel acts only while the easy handle is still active. A cancel that arrives before its
        // start is covered by begin, which checks the cancelled flag, and one that arrives after
        // completion finds nothing to do.
        if (transfer->easy && active_.count(transfer->easy)) {
            detach(transfer);
            deliver(transfer, std::nullopt, cancellationError());
        }
        break;
    }
}

curl_socket_t Worker::openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    // SOCK_CLOEXEC keeps these descriptors out of any child process started with exec.
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        transfer->socketOwner->socketOpened(fd);
    } else if (errno == EMFILE || errno == ENFILE) {
        transfer->descriptorsRanOut = true;
    }
    return fd;
}

int Worker::closeSocket(void* user, curl_socket_t fd) {
    // The user pointer here is the Worker (CLOSESOCKETDATA), not the Transfer, because the
    // connection cache may close a socket after its transfer is gone.
    static_cast<Worker*>(user)->socketClosing(fd);
    return ::close(fd);
}

void Worker::dropAll() {
    // No waiter is called back. Clearing easy makes later cancel or resume actions find nothing.
    for (auto& [easy, transfer] : active_) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
        transfer->easy = nullptr;
    }
    active_.clear();
}

void Worker::begin(const TransferPtr& transfer) {
    // A cancel queued before this start was processed ends the transfer here, before any handle is
    // created.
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
    // These callbacks get the raw Transfer pointer; the shared_ptr stored in active_ keeps it
    // alive for as long as the easy handle exists.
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
    // "*" turns the proxy off for every host; transferSetup asks for this only for localhost URLs.
    if (setup.bypassProxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    if (setup.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body->size()));
        // libcurl does not copy POSTFIELDS data; the body stays alive inside transfer->setup.
        // POSTFIELDS makes the request a POST, so other methods such as PUT are restored through
        // CUSTOMREQUEST.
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
        // The list belongs to the Transfer and is freed in its destructor, including on the
        // failure paths below.
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a large body.
    transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

    // Both the idle and the total deadline count from this moment.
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
        // Cleared even when there is nothing to resume, so a later read can ask again.
        transfer->resumeRequested = false;
    }
    // A transfer that already ended, or is not paused, is left alone.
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
    // The handle leaves active_ and the multi handle before cleanup, so readMessages and
    // enforceDeadlines no longer see it.
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    transfer->easy = nullptr;
}

void Worker::readMessages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        // A handle that cancel or a deadline already detached is skipped.
        if (found == active_.end()) continue;
        // The copy keeps the Transfer alive after detach erases it from active_.
        TransferPtr transfer = found->second;
        complete(transfer, message->data.result);
    }
}

void Worker::complete(const TransferPtr& transfer, CURLcode result) {
    std::string detail = transfer->errorBuffer;
    detach(transfer);
    // A cancellation outranks any result or abort reason.
    if (transfer->cancelled) return deliver(transfer, std::nullopt, cancellationError());
    switch (transfer->abort) {
    case Abort::timedOut:
        return deliver(transfer, std::nullopt, curlError(CURLE_OPERATION_TIMEDOUT, nullptr));
    case Abort::bodyTooLarge:
        return deliver(transfer, std::nullopt, std::make_exception_ptr(UpstreamError::responseTooLarge()));
    case Abort::invalidHead:
        return deliver(transfer, std::nullopt, std::make_exception_ptr(UpstreamError::invalidResponse()));
    case Abort::errorBodyFull:
        // The error body was cut off on purpose at its limit, so the status and the part that was
        // kept are delivered as a normal answer.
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
    // An out-of-range status counts as invalid, such as 0 when no status line was parsed.
    if (transfer->status < 100 || transfer->status > 999) {
        return deliver(transfer, std::nullopt, std::make_exception_ptr(UpstreamError::invalidResponse()));
    }
    const int status = static_cast<int>(transfer->status);
    // A buffered caller receives every status, 4xx and 5xx included, as a response.
    if (!transfer->streaming) {
        return deliver(transfer,
                       UpstreamResponse{status, std::move(transfer->responseHeaders), std::move(transfer->body)},
                       nullptr);
    }
    // A streaming caller gets statuses of 300 and above as an httpError that carries the error
    // body.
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
    // finish flushes a last line that had no line ending; after an error that line is dropped.
    if (!error) transfer->splitter.finish(lastLines);
    std::function<void(LineStream::Chunk)> reader;
    LineStream::Chunk chunk;
    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->finished) return;
        transfer->finished = true;
        transfer->error = error;
        // After cancel the reader receives only the end, never leftover lines.
        if (transfer->cancelled) {
            transfer->pending.clear();
            transfer->pendingBytes = 0;
        }
        for (auto& line : lastLines) transfer->pending.push_back(std::move(line));
        // With no reader parked, the lines and the finished state wait for the next read, which
        // returns them together.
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
    // A paused transfer has no idle deadline, because it is waiting on its reader; the total
    // deadline still applies. For example, idle 30 s and total 600 s started at s give
    // min(lastActivity + 30 s, s + 600 s).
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
    // Expired transfers are collected first because complete erases them from active_, which must
    // not happen during the loop above.
    for (const auto& transfer : expired) {
        transfer->abort = Abort::timedOut;
        complete(transfer, CURLE_OPERATION_TIMEDOUT);
    }
    // The extra millisecond makes up for the truncating cast, so the wake-up lands after the
    // deadline: 2.5 ms gives 2 + 1 = 3. The result is kept between 1 and 60000.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(wait, 1, idleWaitMilliseconds));
}

}  // namespace corvane::UpstreamClient::transfers
