/*
 * Sends one HTTP GET or POST through libcurl and collects the reply body up to a byte limit.
 * perform builds the handle and header list, allows plain HTTP only, with no redirects, no proxy
 * and a millisecond timeout, and fills the reply through appendReply and a Sink. postToLoopback
 * gives none on any transport failure, while exchangeWithLoopback turns a failure or an oversized
 * reply into http::TransportError.
 */
#include "cli/support/loopback_post.hpp"

#include <cmath>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/platform/http_get.hpp"

namespace corvane::cli {
namespace {

// The write callback's user data: the reply being filled and the most body bytes it may hold.
struct Sink {
    LoopbackReply* reply;
    std::size_t limit;
};

// Returning 0 makes curl abort with CURLE_WRITE_ERROR, and the oversized flag lets perform tell
// that apart from a real error. With a limit of 100, a 90-byte body and a 20-byte chunk, 110 > 100
// stops the transfer with the body left at 90.
std::size_t appendReply(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->reply->body.size() + bytes > sink->limit) {
        sink->reply->oversized = true;
        return 0;
    }
    sink->reply->body.append(data, bytes);
    return bytes;
}

// The reply, or none with `error` set to what went wrong.
std::optional<LoopbackReply> perform(const LoopbackPost& request, std::string& error) {
    // curl_global_init runs once per process, and call_once keeps concurrent first calls from
    // racing it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Declared before the handle: it must outlive it.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        error = "could not create an HTTP transfer";
        return std::nullopt;
    }
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr, &curl_slist_free_all);
    // No "Expect: 100-continue" round trip for larger bodies.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    headerList.reset(list);
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // The three-character view includes NUL, so CR, LF or an embedded NUL in a name or value
        // is refused before it can split the header.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            error = "request header contains a line break";
            return std::nullopt;
        }
        curl_slist* appended = curl_slist_append(headerList.get(), line.c_str());
        if (!appended) {
            error = "could not build the request headers";
            return std::nullopt;
        }
        // curl_slist_append returns the same head for a non-empty list, so release comes before
        // reset to keep the unique_ptr from freeing the list it is about to own again.
        headerList.release();
        headerList.reset(appended);
    }

    LoopbackReply reply;
    Sink sink{&reply, request.maxReplyBytes};
    // The timeout is rounded up to whole milliseconds and clamped to 1 ms through 2,000,000,000
    // ms: 0.0004 s gives 1, 0 or a negative value gives 1, and 3e6 s gives the upper bound.
    const double milliseconds = std::ceil(request.timeoutSeconds * 1000.0);
    const long timeout = milliseconds > 2.0e9 ? 2000000000L : std::max(1L, static_cast<long>(milliseconds));

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (request.get) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    CURLcode result = curl_easy_perform(curl);
    // A transfer cut short by the size limit still counts as a reply, with the body truncated and
    // oversized set.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && reply.oversized)) {
        error = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        return std::nullopt;
    }
    // Read even for a truncated reply, so the caller still sees the status code.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.statusCode);
    return reply;
}

}  // namespace

std::optional<LoopbackReply> postToLoopback(const LoopbackPost& request) {
    std::string error;
    return perform(request, error);
}

LoopbackReply exchangeWithLoopback(const LoopbackPost& request) {
    std::string error;
    auto reply = perform(request, error);
    if (!reply) throw http::TransportError(error);
    // Unlike postToLoopback, a truncated reply is treated as a failure here.
    if (reply->oversized) throw http::TransportError(http::responseTooLargeDescription);
    return std::move(*reply);
}

}  // namespace corvane::cli
