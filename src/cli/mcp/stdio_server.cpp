#include "cli/mcp/stdio_server.hpp"

#include <boost/json/object.hpp>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cli/mcp/json_rpc.hpp"

namespace corvane::cli::mcp {
namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;

struct CallJob {
    boost::json::value id;
    std::string name;
    std::optional<boost::json::object> arguments;
};

}  // namespace

struct StdioServer::Session {
    explicit Session(ToolCall call) : callTool(std::move(call)) {}
    ~Session() {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }

    const ToolCall callTool;

    // Output: one whole line per write, under one lock.
    std::timed_mutex writeMutex;
    int outputFd = -1;
    bool outputClosed = false;
    bool outputBroken = false;
    // Written to when the output breaks, so the reader stops waiting for input.
    int wakeRead = -1;
    int wakeWrite = -1;

    // Calls: queued jobs, workers, and how many calls have not answered yet.
    std::mutex jobsMutex;
    std::condition_variable jobsChanged;
    std::deque<CallJob> jobs;
    std::size_t workers = 0;      // started, waiting or running a call
    std::size_t busyWorkers = 0;  // running a call
    std::size_t inFlight = 0;
    bool stopping = false;

    void writeLine(const std::string& line) {
        std::lock_guard lock(writeMutex);
        if (outputClosed || outputBroken) return;
        std::string whole = line + "\n";
        std::size_t written = 0;
        while (written < whole.size()) {
            const auto count = ::write(outputFd, whole.data() + written, whole.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                // EPIPE above all: the client is gone. Serving ends as at the end of input.
                outputBroken = true;
                const char byte = 1;
                [[maybe_unused]] const auto woke = ::write(wakeWrite, &byte, 1);
                return;
            }
            written += static_cast<std::size_t>(count);
        }
    }

    bool broken() {
        std::lock_guard lock(writeMutex);
        return outputBroken;
    }

    std::string answer(const CallJob& job) const {
        try {
            const ToolArguments arguments = job.arguments ? &*job.arguments : nullptr;
            return resultLine(job.id, callTool(job.name, arguments).toJSON());
        } catch (const std::exception& error) {
            return errorLine(job.id, errorCode::internalError, error.what());
        } catch (...) {
            return errorLine(job.id, errorCode::internalError, errorMessage(errorCode::internalError));
        }
    }

    static void work(const std::shared_ptr<Session>& self) {
        std::unique_lock lock(self->jobsMutex);
        for (;;) {
            self->jobsChanged.wait(lock, [&] { return !self->jobs.empty() || self->stopping; });
            if (self->jobs.empty()) {
                --self->workers;
                return;
            }
            CallJob job = std::move(self->jobs.front());
            self->jobs.pop_front();
            ++self->busyWorkers;
            lock.unlock();
            self->writeLine(self->answer(job));
            lock.lock();
            --self->busyWorkers;
            --self->inFlight;
            self->jobsChanged.notify_all();
        }
    }

    // Waits while the cap of calls is reached, then hands the call to a worker.
    static void submit(const std::shared_ptr<Session>& self, CallJob job) {
        std::unique_lock lock(self->jobsMutex);
        self->jobsChanged.wait(lock, [&] { return self->inFlight < maxConcurrentCalls; });
        ++self->inFlight;
        self->jobs.push_back(std::move(job));
        if (self->workers - self->busyWorkers < self->jobs.size()) {
            try {
                std::thread([self] { work(self); }).detach();
                ++self->workers;
            } catch (const std::system_error&) {
                // No thread to spare: a running worker picks the call up when it is done.
                if (self->workers == 0) throw;
            }
        }
        self->jobsChanged.notify_all();
    }
};

std::string_view negotiatedProtocolVersion(const boost::json::value& params) {
    if (const auto* object = params.if_object()) {
        if (const auto* requested = object->if_contains("protocolVersion"); requested && requested->is_string()) {
            for (auto version : supportedProtocolVersions) {
                if (requested->get_string() == version) return version;
            }
        }
    }
    return latestProtocolVersion;
}

boost::json::value initializeResult(const ServerIdentity& identity, const boost::json::value& params) {
    boost::json::object tools;
    tools["listChanged"] = false;
    boost::json::object capabilities;
    capabilities["tools"] = std::move(tools);
    boost::json::object serverInfo;
    serverInfo["name"] = identity.name;
    serverInfo["title"] = identity.title;
    serverInfo["version"] = identity.version;
    boost::json::object result;
    result["protocolVersion"] = negotiatedProtocolVersion(params);
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(serverInfo);
    result["instructions"] = identity.instructions;
    return result;
}

StdioServer::StdioServer(ServerIdentity identity, ToolsList listTools, ToolCall callTool)
    : identity_(std::move(identity)),
      listTools_(std::move(listTools)),
      session_(std::make_shared<Session>(std::move(callTool))) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("Could not prepare the MCP transport.");
    session_->wakeRead = wake[0];
    session_->wakeWrite = wake[1];
}

StdioServer::~StdioServer() {
    closeOutput();
    std::lock_guard lock(session_->jobsMutex);
    session_->stopping = true;
    session_->jobsChanged.notify_all();
}

void StdioServer::closeOutput(std::chrono::milliseconds limit) {
    std::unique_lock lock(session_->writeMutex, std::defer_lock);
    if (!lock.try_lock_for(limit)) return;
    session_->outputClosed = true;
}

void StdioServer::handleLine(std::string_view line) {
    auto message = readMessage(line);
    if (auto* error = std::get_if<ProtocolError>(&message)) {
        session_->writeLine(errorLine(error->id, error->code, error->message));
        return;
    }
    auto& request = std::get<IncomingRequest>(message);
    // Notifications ("notifications/initialized", "notifications/cancelled", ...) get no
    // answer; a cancelled call still answers.
    if (request.isNotification) return;

    if (request.method == "initialize") {
        session_->writeLine(resultLine(request.id, initializeResult(identity_, request.params)));
    } else if (request.method == "ping") {
        session_->writeLine(resultLine(request.id, boost::json::object()));
    } else if (request.method == "tools/list") {
        boost::json::object result;
        result["tools"] = listTools_();
        session_->writeLine(resultLine(request.id, result));
    } else if (request.method == "tools/call") {
        const auto* params = request.params.if_object();
        const auto* name = params ? params->if_contains("name") : nullptr;
        const auto* arguments = params ? params->if_contains("arguments") : nullptr;
        if (!name || !name->is_string() || (arguments && !arguments->is_null() && !arguments->is_object())) {
            session_->writeLine(
                errorLine(request.id, errorCode::invalidParams, errorMessage(errorCode::invalidParams)));
            return;
        }
        CallJob job{request.id, std::string(name->get_string()), std::nullopt};
        if (arguments && arguments->is_object()) job.arguments = arguments->get_object();
        Session::submit(session_, std::move(job));
    } else {
        session_->writeLine(errorLine(request.id, errorCode::methodNotFound, errorMessage(errorCode::methodNotFound)));
    }
}

std::chrono::steady_clock::time_point StdioServer::run(int inputFd, int outputFd,
                                                       std::chrono::milliseconds drainLimit) {
    session_->outputFd = outputFd;
    std::string pending;
    bool overlong = false;  // the current line passed the cap: skip to its end, then answer once
    const auto finishLine = [&] {
        if (overlong) {
            session_->writeLine(errorLine(nullptr, errorCode::parseError, errorMessage(errorCode::parseError)));
        } else if (pending.find_first_not_of(" \t\r") != std::string::npos) {
            handleLine(pending);
        }
        pending.clear();
        overlong = false;
    };

    std::string chunk(readChunkBytes, '\0');
    while (!session_->broken()) {
        pollfd watched[2] = {{inputFd, POLLIN, 0}, {session_->wakeRead, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) break;
        const auto count = ::read(inputFd, chunk.data(), chunk.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;
        std::string_view data(chunk.data(), static_cast<std::size_t>(count));
        while (!data.empty()) {
            const auto end = data.find('\n');
            const auto piece = data.substr(0, end);
            if (!overlong) {
                if (pending.size() + piece.size() > maxLineBytes) {
                    overlong = true;
                    pending.clear();
                    pending.shrink_to_fit();
                } else {
                    pending.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            finishLine();
            data.remove_prefix(end + 1);
        }
    }
    // Input that ends without a final line break still holds one message.
    if (!session_->broken() && (overlong || !pending.empty())) finishLine();

    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    std::unique_lock lock(session_->jobsMutex);
    session_->jobsChanged.wait_until(lock, deadline, [&] { return session_->inFlight == 0; });
    return deadline;
}

}  // namespace corvane::cli::mcp
