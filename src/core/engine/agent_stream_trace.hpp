#pragma once
// A small diagnostic trace of the Xcode agent's streams: one JSON line per
// notable moment in ~/.corvane/diagnostics/stream-<engine>.jsonl. Tracing never
// affects a request; every file failure is ignored.
#include "core/records/request_attribution.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class AgentStreamTrace {
public:
    enum class Engine { gui, cli };
    // The file is emptied before an append once it has reached this size.
    static constexpr std::uintmax_t maxFileBytes = 1000000;

    // A trace only for requests attributed to "ziroz-adava" with a UUID session.
    static std::optional<AgentStreamTrace> make(Engine engine, const std::optional<RequestAttribution>& attribution,
                                                int port);

    // Queues one line; lines of the process are appended one at a time, in order.
    void record(std::string_view event) const;
    // Blocks until every queued line has been written (tests).
    static void waitForWrites();

    // "stream_timeout" for a timed-out transfer, else "stream_transport_error".
    static std::string failureEvent(const std::exception_ptr& error);
    static std::filesystem::path filePath(Engine engine);
    // Appends one line now (the writer's step), applying the size rule.
    static void append(const std::filesystem::path& file, const std::string& line);

    Engine engine() const { return engine_; }
    const std::string& sessionID() const { return sessionID_; }
    const std::string& requestID() const { return requestID_; }
    int port() const { return port_; }

private:
    AgentStreamTrace(Engine engine, std::string sessionID, std::string requestID, int port)
        : engine_(engine), sessionID_(std::move(sessionID)), requestID_(std::move(requestID)), port_(port) {}

    Engine engine_;
    std::string sessionID_;
    std::string requestID_;
    int port_;
};

}  // namespace corvane
