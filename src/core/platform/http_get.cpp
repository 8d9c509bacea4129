#include "core/platform/http_get.hpp"

#include "core/config/loopback.hpp"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace corvane::http {

namespace {

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool overflowed = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    if (sink->body->size() + bytes > sink->limit) {
        sink->overflowed = true;
        return 0;  // makes curl stop with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

void ensureGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreakOrNul(const std::string& text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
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
        headerList.release();
        headerList.reset(appended);
    }

    GetResponse response;
    BodySink sink{&response.body, request.maxBodyBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const long idleSeconds = static_cast<long>(request.idleTimeout.count());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    if (request.totalTimeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.totalTimeout->count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    if (isLocalhostURL(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

    const CURLcode code = curl_easy_perform(curl);
    if (sink.overflowed) throw TransportError(responseTooLargeDescription);
    if (code != CURLE_OK) {
        std::string description = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
        throw TransportError(description);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
    return response;
}

}  // namespace corvane::http
