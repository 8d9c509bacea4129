/*
 * Writes diagnostic stream-trace lines for qualifying agent requests. make filters requests and
 * creates a dash-less random correlation id. record serializes one JSON line and hands it to one
 * process-wide serial queue. The queued task appends the line under a file lock, emptying the file
 * first once it has reached the size limit. Serialization and file failures are swallowed.
 */
#include "core/engine/agent_stream_trace.hpp"

#include "core/format/dates.hpp"
#include "core/format/json.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/serial_queue.hpp"
#include "core/upstream/upstream_client.hpp"

#include <boost/json/object.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

// A function-local static, so every trace in the process shares one queue.
SerialQueue& writer() {
    static SerialQueue queue;
    return queue;
}

std::string_view engineText(AgentStreamTrace::Engine engine) {
    return engine == AgentStreamTrace::Engine::gui ? "gui" : "cli";
}

}  // namespace

std::optional<AgentStreamTrace> AgentStreamTrace::make(Engine engine,
                                                       const std::optional<RequestAttribution>& attribution, int port) {
    if (!attribution || attribution->client != "ziroz-adava") return std::nullopt;
    if (!Uuid::parse(attribution->sessionID)) return std::nullopt;
    std::string requestID;
    // The lowercase text of a random UUID with every '-' dropped becomes the id written as
    // correlationID.
    for (char c : Uuid::random().lower()) {
        if (c != '-') requestID += c;
    }
    return AgentStreamTrace(engine, attribution->sessionID, requestID, port);
}

std::filesystem::path AgentStreamTrace::filePath(Engine engine) {
    return paths::homeDirectory() / ".corvane" / "diagnostics" / ("stream-" + std::string(engineText(engine)) + ".jsonl");
}

void AgentStreamTrace::record(std::string_view event) const {
    boost::json::object line{{"schemaVersion", 1},
                             {"event", std::string(event)},
                             {"timestamp", dates::iso8601WithMilliseconds(dates::now())},
                             {"engine", std::string(engineText(engine_))},
                             {"sessionID", sessionID_},
                             {"correlationID", requestID_},
                             {"port", port_}};
    std::string text;
    try {
        // Serializing before queuing means a failure drops only this line and nothing is
        // submitted.
        text = json::write(line) + "\n";
    } catch (const std::exception&) {
        return;
    }
    auto file = filePath(engine_);
    // Path and text are captured by value because the queued task can run after this call returns.
    writer().submit([file, text] { append(file, text); });
}

void AgentStreamTrace::waitForWrites() { writer().drain(); }

void AgentStreamTrace::append(const std::filesystem::path& file, const std::string& line) {
    try {
        files::createPrivateDirectories(file.parent_path());
    } catch (const std::exception&) {
        return;
    }
    try {
        // The lock lets proxies of other processes emptying or appending take turns with this one.
        files::FileLock lock(file);
        const auto fd = files::openForAppend(file, "the stream trace");
        auto position = files::appendPosition(fd.get(), file);
        // Once the size reaches maxFileBytes, the file is truncated and the write position reset
        // before appending. A failed truncate drops the line.
        if (position.size >= maxFileBytes) {
            if (::ftruncate(fd.get(), 0) != 0) return;
            position = {};
        }
        files::appendLines(fd.get(), position, line, file);
    } catch (const std::exception&) {
        // Tracing never affects the request.
    }
}

// Rethrowing is how the stored exception is inspected. Only a transport error with the timed-out
// code maps to stream_timeout; a null pointer or any other exception falls through.
std::string AgentStreamTrace::failureEvent(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const UpstreamClient::TransportError& transport) {
        if (transport.code() == UpstreamClient::TransportErrorCode::timedOut) return "stream_timeout";
    } catch (...) {
    }
    return "stream_transport_error";
}

}  // namespace corvane
