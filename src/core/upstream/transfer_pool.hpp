#pragma once
// The worker threads behind UpstreamClient: each drives one curl multi handle.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/upstream/upstream_client.hpp"

namespace corvane::UpstreamClient {

// Everything one transfer needs, built and checked before anything is sent.
struct TransferSetup {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    HTTPHeaderList headers;
    double idleTimeoutSeconds = 30;
    std::optional<double> totalTimeoutSeconds;
    bool bypassProxy = false;
};

// A setup error is delivered like a transfer failure, never thrown to the caller.
std::unique_ptr<Exchange> startBufferedTransfer(std::optional<TransferSetup> setup, std::exception_ptr setupError,
                                                std::function<void(ForwardResult)> done);
std::unique_ptr<LineStream> startStreamingTransfer(std::optional<TransferSetup> setup,
                                                   std::exception_ptr setupError);

}  // namespace corvane::UpstreamClient
