#pragma once
// The one way the proxy talks to a model provider: libcurl transfers driven by a small
// pool of worker threads, each with its own curl multi handle.
//
// Callers never block: they start an exchange, keep its handle, and get their answer
// through a handler that runs on a worker thread (or, for a read that finds lines
// already waiting, on the calling thread before `read` returns). An Asio caller posts
// from the handler to its own executor. Dropping a handle or calling `cancel()` stops
// the transfer at once.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/upstream_provider.hpp"

namespace corvane {

struct ProxyConfiguration;

using HTTPHeaderList = std::vector<std::pair<std::string, std::string>>;

// What the client needs to know about the provider of one exchange.
struct UpstreamEndpoint {
    UpstreamProvider provider = UpstreamProvider::openAI;
    std::string baseURL;                 // the OpenAI-compatible (or passthrough) base URL
    std::optional<std::string> apiKey;   // sent as "Bearer <key>" when present and not empty
    double requestTimeoutSeconds = 30;   // idle: no byte for this long ends the exchange
    // Whole-exchange limit; none for local upstreams.
    std::optional<double> totalTimeoutSeconds;
    bool isLocal = false;
};

struct UpstreamRequest {
    std::string path;                    // appended to the base URL, e.g. "/chat/completions"
    std::string method = "POST";
    HTTPHeaderList headers;              // the client's headers, in order
    std::optional<std::string> body;
    // Set when the body was prepared from its parsed document (the strict endpoint's rule
    // included): whether it asks for a stream. The body is then not read again.
    std::optional<bool> preparedStream;
};

struct UpstreamResponse {
    int statusCode = 0;
    HTTPHeaderList headers;
    std::string body;                    // an answer of status 300 or more is cut at maxErrorBodyBytes
};

namespace UpstreamClient {

// Cloud exchanges end after this long in all, whatever the idle time-out.
inline constexpr double cloudTotalTimeoutSeconds = 300;
inline constexpr std::size_t maxErrorBodyBytes = 1024 * 1024;
inline constexpr std::size_t maxResponseBodyBytes = 64 * 1024 * 1024;
inline constexpr std::size_t maxLineBytes = 8 * 1024 * 1024;
// A stream whose reader lags this far behind pauses the upstream transfer.
inline constexpr std::size_t maxPendingLineBytes = 256 * 1024;
inline constexpr std::size_t maxPendingLines = 1024;

// Failures of the client itself.
class UpstreamError : public std::runtime_error {
public:
    enum class Kind {
        httpError,        // "Upstream HTTP <status>" (streaming form; 3xx included)
        invalidResponse,  // "The upstream returned an invalid HTTP response."
        responseTooLarge, // "The upstream response is too large."
        invalidAPIKey,    // "API key contains control characters."
    };

    static UpstreamError httpError(int statusCode, std::string body);
    static UpstreamError invalidResponse();
    static UpstreamError responseTooLarge();
    static UpstreamError invalidAPIKey();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }        // httpError only
    const std::string& body() const { return body_; }     // httpError only, at most maxErrorBodyBytes

private:
    UpstreamError(Kind kind, const std::string& text, int statusCode, std::string body);
    Kind kind_;
    int statusCode_ = 0;
    std::string body_;
};

// A failed transfer, with the URL-loading code the failure classification knows.
namespace TransportErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int secureConnectionFailed = -1200;
// Ours: no socket could be made because the process is out of descriptors.
inline constexpr int outOfDescriptors = -1300;
}  // namespace TransportErrorCode

// The sentence for outOfDescriptors, naming the process's open-file limit.
std::string outOfDescriptorsMessage(std::uint64_t openFileLimit);

class TransportError : public std::runtime_error {
public:
    TransportError(int code, const std::string& description);
    int code() const { return code_; }
    bool isCancellation() const { return code_ == TransportErrorCode::cancelled; }

private:
    int code_;
};

// The request URL was not http or https with a host: "Invalid upstream URL."
// (the same text the server reports for this case).
class InvalidUpstreamURL : public std::runtime_error {
public:
    InvalidUpstreamURL();
};

// One buffered exchange. Dropping the handle cancels the transfer.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Thread-safe, idempotent. A handler not yet run gets the cancellation error.
    virtual void cancel() = 0;
};

// Exactly one of the two is set.
struct ForwardResult {
    std::optional<UpstreamResponse> response;
    std::exception_ptr error;
};

// Lines of one streamed exchange. Dropping the handle cancels the transfer.
class LineStream {
public:
    struct Chunk {
        std::vector<std::string> lines;  // each the line's text followed by "\n"
        bool finished = false;           // no line will follow
        std::exception_ptr error;        // with finished: how the stream failed
    };
    virtual ~LineStream() = default;
    // Asks for the next lines; one read at a time. The handler runs once, with every
    // line waiting (at least one) or with the end. While lines wait unread beyond the
    // pending limits the upstream transfer pauses; paused time is not idle time.
    virtual void read(std::function<void(Chunk)> handler) = 0;
    // Thread-safe, idempotent. A pending or later read finishes with the cancellation error.
    virtual void cancel() = 0;
};

// Sends the request and hands the whole answer to `done` (any HTTP status is an answer).
// Errors: InvalidUpstreamURL, UpstreamError (invalidResponse, responseTooLarge,
// invalidAPIKey), TransportError.
std::unique_ptr<Exchange> forward(UpstreamRequest request, const UpstreamEndpoint& endpoint,
                                  std::function<void(ForwardResult)> done);

// Sends the request and streams the answer line by line. A status of 300 or more ends
// the stream with UpstreamError::httpError carrying the body (cut at maxErrorBodyBytes);
// empty lines are never delivered; invalid UTF-8 becomes U+FFFD.
std::unique_ptr<LineStream> forwardStreaming(UpstreamRequest request, const UpstreamEndpoint& endpoint);

// The endpoint of a proxy configuration: its provider, base URL, key, effective
// request time-out, and the cloud total limit unless the upstream is local.
UpstreamEndpoint endpoint(const ProxyConfiguration& config);

// The upstream URL: base URL without trailing "/" plus the path (with a leading "/").
// Throws InvalidUpstreamURL unless it is http or https with a host.
std::string buildUpstreamURL(std::string_view path, std::string_view baseURL);

// The headers actually sent for a request (credential, defaults and attribution
// included), in order. Throws InvalidUpstreamURL or UpstreamError::invalidAPIKey.
HTTPHeaderList upstreamHeaders(const UpstreamRequest& request, const UpstreamEndpoint& endpoint,
                               std::string_view url);

// The one place that turns a provider key into an "Authorization" value: none for an
// absent or empty key; throws UpstreamError::invalidAPIKey for a key with control
// characters, so no key can smuggle a header line.
std::optional<std::string> authorizationHeaderValue(const std::optional<std::string>& apiKey);

// True when the body is a JSON object whose "stream" is true (or the number 1).
bool isStreamingRequestBody(std::string_view body);

}  // namespace UpstreamClient
}  // namespace corvane
