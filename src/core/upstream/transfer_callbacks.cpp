/*
 * Curl's header, body and upload-progress callbacks for a Transfer. Header lines are collected for
 * the final response only; encoded bodies and folded lines are refused. Non-streaming or error
 * bodies are buffered under size limits. Streamed bytes are split into lines and queued under the
 * transfer's mutex, then handed to a waiting reader, and curl is paused while the queue is full.
 * Returning anything other than the byte count given stops the transfer in curl.
 */
#include "core/upstream/transfer_callbacks.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/format/text.hpp"
#include "core/upstream/content_coding.hpp"
#include "core/upstream/transfer_record.hpp"

namespace corvane::UpstreamClient::transfers {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    transfer->lastActivity = Clock::now();
    if (transfer->headComplete) return total;  // trailers
    std::string_view line(data, total);
    // Each status line starts a new response, so only the last response's headers survive.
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
            // We ask for "identity": a compressed answer is refused, never relayed as plain bytes.
            if (hasContentCoding(transfer->responseHeaders)) {
                transfer->abort = Abort::invalidHead;
                return 0;
            }
        }
        return total;
    }
    // A line folded onto the one before would go unread (a folded "Content-Encoding" with it).
    if (line.front() == ' ' || line.front() == '\t') {
        transfer->abort = Abort::invalidHead;
        return 0;
    }
    auto colon = line.find(':');
    // Lines without a name are skipped rather than failing the transfer, and headers that are not
    // valid UTF-8 are dropped silently.
    if (colon == std::string_view::npos || colon == 0) return total;
    std::string name(line.substr(0, colon));
    std::string value = text::trimmed(line.substr(colon + 1));
    if (text::isValidUtf8(name) && text::isValidUtf8(value)) {
        transfer->responseHeaders.emplace_back(std::move(name), std::move(value));
    }
    return total;
}

namespace {

// room cannot underflow even if the body already exceeds the limit. An error body is kept,
// truncated, for reporting. Example: with limit 100, size 90 and 20 new bytes, 10 are appended and
// errorBodyFull is set. An oversized success body is abandoned whole.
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

}  // namespace

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    if (transfer->cancelled) return 0;
    transfer->lastActivity = Clock::now();
    // Body bytes may come before the header callback saw the blank line, so the status is fetched
    // here instead.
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
        // The queue is checked before splitting, so on pause nothing is consumed and curl delivers
        // the same bytes again once unpaused.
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

    // The reader is taken out under the lock and called after the lock is released. It is one-shot
    // and must be set again to get more lines. Without a reader, lines stay queued and count
    // toward the pause limits.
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

// Only upload progress counts as activity here; received bytes already count in onBody.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadNow) {
    auto* transfer = static_cast<Transfer*>(user);
    if (uploadNow != transfer->uploaded) {
        transfer->uploaded = uploadNow;
        transfer->lastActivity = Clock::now();
    }
    return 0;
}

}  // namespace corvane::UpstreamClient::transfers
