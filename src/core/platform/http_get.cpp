/*
 * Runs HTTP(S) GET transfers through libcurl, either collecting the body in memory (get) or
 * writing it to a caller's descriptor (download). Each call makes its own easy handle and sets the
 * shared protocol, TLS, redirect, idle time-out and proxy options through setCommonOptions. It
 * then hands a sink struct to a write callback that curl calls for each received chunk. A callback
 * returns 0 to abort the transfer, and the sink's flags are checked before curl's result code, so
 * a size cap or a non-200 status is reported as such rather than as a write error.
 */
#include "core/platform/http_get.hpp"

#include "core/platform/loopback.hpp"

#include <curl/curl.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <mutex>

namespace corvane::http {

namespace {

// When the next chunk would pass limit, overflowed is set and body keeps only the bytes received
// before that chunk.
struct BodySink {
    std::string* body;
    std::size_t limit;
    bool overflowed = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // Example: limit 10, body already 8 bytes, a 3-byte chunk gives 11 > 10, so the transfer
    // aborts with body still at 8 bytes.
    if (sink->body->size() + bytes > sink->limit) {
        sink->overflowed = true;
        return 0;  // makes curl stop with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

// curl_global_init is not thread-safe, so call_once makes concurrent first callers run it exactly
// once.
void ensureGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A CR, LF or NUL in a header would end the header line early or start another header, so get
// refuses such headers before building any.
bool hasLineBreakOrNul(const std::string& text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// curl is kept so the callback can read the response code. notOK marks a non-200 response.
// writeError holds the errno of a failed write.
struct FileSink {
    CURL* curl;
    int fd;
    std::uint64_t limit;
    std::uint64_t written = 0;
    bool overflowed = false;
    bool notOK = false;
    int writeError = 0;
};

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // This is checked on every chunk, so no byte of a non-200 response body reaches the file.
    if (status != 200) {
        sink->notOK = true;  // an error page is not worth keeping
        return 0;
    }
    // The cap is checked before writing, so the file never receives more than limit bytes from
    // this transfer.
    if (sink->written + bytes > sink->limit) {
        sink->overflowed = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(sink->fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is recorded as EIO.
            sink->writeError = n < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    sink->written += bytes;
    return bytes;
}

// The options get and download share: protocols, TLS, redirects, the idle time-out, proxies.
void setCommonOptions(CURL* curl, const std::string& url, bool followRedirects, std::chrono::seconds idleTimeout,
                      char* errorBuffer) {
    // One value serves both the connect time-out and the low-speed check, which aborts a transfer
    // that stays below 1 byte per second for that many seconds.
    const long idleSeconds = static_cast<long>(idleTimeout.count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for its time-outs, which would disturb other threads and this
    // program's signal handling.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // A localhost URL bypasses any proxy configured in the environment.
    if (isLocalhostURL(url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
}

std::string describe(CURLcode code, const char* errorBuffer) {
    return errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

GetResponse get(const GetRequest& request) {
    ensureGlobalInit();
    for (const auto& [name, value] : request.headers) {
        if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
            throw TransportError("request header contains a line break");
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw TransportError("could not create an HTTP transfer");
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr, &curl_slist_free_all);
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* appended = curl_slist_append(headerList.get(), line.c_str());
        if (!appended) throw TransportError("could not build the request headers");
        // curl_slist_append returns the head of the list, which is the same pointer once the list
        // is non-empty. Releasing first keeps reset from freeing the list it is given. On failure,
        // the old list stays owned and is freed.
        headerList.release();
        headerList.reset(appended);
    }

    GetResponse response;
    BodySink sink{&response.body, request.maxBodyBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    setCommonOptions(curl, request.url, request.followRedirects, request.idleTimeout, errorBuffer);
    if (request.totalTimeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.totalTimeout->count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(curl);
    // An overflow abort also makes curl return a write error, so overflowed is checked first to
    // give the precise reason.
    if (sink.overflowed) throw TransportError(responseTooLargeDescription);
    if (code != CURLE_OK) {
        throw TransportError(describe(code, errorBuffer));
    }
    // Any HTTP status, 4xx and 5xx included, is returned to the caller rather than thrown.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
    return response;
}

long download(const DownloadRequest& request) {
    ensureGlobalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw TransportError("could not create an HTTP transfer");
    CURL* curl = handle.get();

    FileSink sink{curl, request.fd, request.maxBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    setCommonOptions(curl, request.url, request.followRedirects, request.idleTimeout, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A declared length over the cap ends the transfer before any byte is written.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A non-200 status is returned, not thrown, and nothing of its body was written to the
    // descriptor.
    if (sink.notOK) return status;
    // CURLE_FILESIZE_EXCEEDED covers a declared length over the cap, and overflowed covers an
    // undeclared body that grows past it.
    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) throw TransportError(responseTooLargeDescription);
    if (sink.writeError != 0) throw TransportError("could not write the download: " + std::string(std::strerror(sink.writeError)));
    if (code != CURLE_OK) throw TransportError(describe(code, errorBuffer));
    return status;
}

}  // namespace corvane::http
