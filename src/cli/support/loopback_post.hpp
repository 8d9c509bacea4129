#pragma once
// One HTTP POST to a loopback address over a fresh libcurl handle, with a total time limit
// and a cap on the reply body.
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
};

struct LoopbackReply {
    long statusCode = 0;
    std::string body;
    bool oversized = false;  // the reply had more than maxReplyBytes; body is cut
};

// None when the exchange itself failed (no connection, time-out).
std::optional<LoopbackReply> postToLoopback(const LoopbackPost& request);

}  // namespace corvane::cli
