#pragma once
// One plain HTTP GET over a fresh libcurl handle, body read into memory up to a cap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::http {

struct GetRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool followRedirects = false;
    // No byte for this long (connecting included) ends the transfer.
    std::chrono::seconds idleTimeout{15};
    // The whole transfer must end within this long; none means no total limit.
    std::optional<std::chrono::seconds> totalTimeout;
    std::size_t maxBodyBytes = 1024 * 1024;
};

struct GetResponse {
    long statusCode = 0;
    std::string body;
};

// A transfer that did not produce a whole response (no connection, time-out, TLS, a body
// over the cap, a header value that would break the request). what() describes it.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// TLS verification stays on; only http and https are spoken; loopback targets bypass any
// configured proxy. Throws TransportError.
GetResponse get(const GetRequest& request);

struct DownloadRequest {
    std::string url;
    // The body of a 200 answer is written here; other answers write nothing.
    int fd = -1;
    bool followRedirects = true;
    std::chrono::seconds idleTimeout{60};
    std::uint64_t maxBytes = 0;
};

// Streams the body straight to the descriptor with the same transport rules as get. Returns
// the final status code. Throws TransportError, also for a body over maxBytes or a failed write.
long download(const DownloadRequest& request);

inline constexpr const char* responseTooLargeDescription = "response too large";

}  // namespace corvane::http
