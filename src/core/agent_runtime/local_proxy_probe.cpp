#include "core/agent_runtime/local_proxy_probe.hpp"

#include <curl/curl.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <memory>
#include <mutex>

#include "core/format/json.hpp"

namespace corvane::LocalProxyProbe {
namespace {

struct Body {
    std::string bytes;
    bool overflowed = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t length = size * count;
    // Returning a count other than the one given makes curl stop with a write error; the flag lets
    // probe report that case as too large.
    if (body->bytes.size() + length > maxReplyBytes) {
        body->overflowed = true;
        return 0;
    }
    body->bytes.append(data, length);
    return length;
}

void ensureCurlInitialised() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so it runs once per process through call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ProxyProbeResult failure(std::string message) {
    ProxyProbeResult result;
    result.errorMessage = std::move(message);
    return result;
}

}  // namespace

ProxyProbeResult resultForReply(long status, std::string_view body) {
    if (status != 200) return failure("HTTP " + std::to_string(status) + " from /v1/models.");
    ProxyProbeResult result;
    result.reachable = true;
    const auto document = json::tryParseObject(body);
    // Any 200 counts as reachable. A body that is not an object holding a data array of objects
    // leaves modelCount unset and skips the authentication member.
    if (!document) return result;
    const auto* data = json::arrayMember(*document, "data");
    if (!data) return result;
    for (const auto& entry : *data) {
        if (!entry.is_object()) return result;
    }
    result.modelCount = static_cast<std::int64_t>(data->size());
    const auto authentication = json::stringMember(*document, "corvane_authentication");
    // Only "required" or "none" sets the flag; any other value, or a missing member, leaves it at
    // its default.
    if (authentication == "required") result.authenticationRequired = true;
    if (authentication == "none") result.authenticationRequired = false;
    return result;
}

ProxyProbeResult probe(std::uint16_t port, double timeoutSeconds) {
    ensureCurlInitialised();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return failure("Invalid local proxy probe URL.");
    CURL* curl = handle.get();

    // A non-finite timeout, or one of at most 1 ms, becomes 1 ms, and the cap is one day. For
    // example, 2.5 seconds gives 2500 ms, and that one value bounds both the connection and the
    // whole transfer.
    long timeoutMilliseconds = 1;
    if (std::isfinite(timeoutSeconds) && timeoutSeconds > 0.001) {
        timeoutMilliseconds = static_cast<long>(std::min(timeoutSeconds, 86400.0) * 1000.0);
    }
    Body body;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // "*" bypasses any proxy named in the environment, so the request goes straight to the
    // loopback port.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMilliseconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        // The overflow flag is checked first, since curl itself only reports a failed write.
        if (body.overflowed) return failure("Response from /v1/models is too large.");
        return failure(errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) return failure("No HTTP response from /v1/models.");
    return resultForReply(status, body.bytes);
}

}  // namespace corvane::LocalProxyProbe
