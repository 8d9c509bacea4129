/*
 * Holds the idle limit for pooled connections, which every thread can read, and turns curl result
 * codes into the TransportError or UpstreamError values that transfers end with.
 */
#include "core/upstream/transfer_record.hpp"

#include <algorithm>

namespace corvane::UpstreamClient {
namespace transfers {
namespace {

// Atomic because it can be set from any thread while workers read it. Each new transfer reads it
// in begin, so a change applies only to transfers started afterwards.
std::atomic<long long> idleConnectionLimitSeconds{defaultPooledConnectionIdleLimit.count()};

}  // namespace

std::chrono::seconds idleConnectionLimit() {
    return std::chrono::seconds(idleConnectionLimitSeconds.load(std::memory_order_relaxed));
}

std::exception_ptr cancellationError() {
    return std::make_exception_ptr(TransportError(TransportErrorCode::cancelled, "cancelled"));
}

std::exception_ptr curlError(CURLcode code, const char* detail) {
    // The text from curl's error buffer wins when it is non-empty. Only the TLS, bad-URL and
    // default cases use it; the other cases carry fixed messages.
    std::string description = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return std::make_exception_ptr(TransportError(TransportErrorCode::timedOut, "The request timed out."));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return std::make_exception_ptr(TransportError(TransportErrorCode::cannotFindHost,
                                                      "A server with the specified hostname could not be found."));
    case CURLE_COULDNT_CONNECT:
        return std::make_exception_ptr(
            TransportError(TransportErrorCode::cannotConnectToHost, "Could not connect to the server."));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return std::make_exception_ptr(
            TransportError(TransportErrorCode::networkConnectionLost, "The network connection was lost."));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
        // Answers that curl cannot make sense of are reported the same way as an out-of-range
        // status line.
        return std::make_exception_ptr(UpstreamError::invalidResponse());
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return std::make_exception_ptr(TransportError(TransportErrorCode::secureConnectionFailed, description));
    case CURLE_URL_MALFORMAT:
        return std::make_exception_ptr(TransportError(TransportErrorCode::badURL, description));
    default:
        return std::make_exception_ptr(TransportError(TransportErrorCode::unknown, description));
    }
}

}  // namespace transfers

void setPooledConnectionIdleLimit(std::chrono::seconds limit) {
    // Limits below one second are raised to it: a limit of 0 or -5 stores 1.
    transfers::idleConnectionLimitSeconds.store(std::max<long long>(limit.count(), 1), std::memory_order_relaxed);
}

}  // namespace corvane::UpstreamClient
