#pragma once
// One HTTP exchange with a loopback address over a fresh libcurl handle, with a total time
// limit and a cap on the reply body; nothing cached, no redirects, no proxy.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::cli {

struct LoopbackPost {
    std::string url;  // "http://127.0.0.1:<port>/..."
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeoutSeconds = 45;
    std::size_t maxReplyBytes = 0;
    bool get = false;  // a GET without a body instead of the POST
};

struct LoopbackReply {
    long statusCode = 0;
    std::string body;
    bool oversized = false;  // the reply had more than maxReplyBytes; body is cut
};

// None when the exchange itself failed (no connection, time-out).
std::optional<LoopbackReply> postToLoopback(const LoopbackPost& request);

// The same exchange, but a failed one throws http::TransportError with libcurl's description,
// and a reply over maxReplyBytes throws it as "response too large".
LoopbackReply exchangeWithLoopback(const LoopbackPost& request);

}  // namespace corvane::cli
