#include "cli/mcp/stdio_server.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cli/mcp/json_rpc.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli::mcp {
namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;
// Answers the client has not taken yet; past this the reader waits, so a client that never
// reads cannot grow our memory without bound.
constexpr std::size_t maxPendingOutputBytes = 64 * 1024 * 1024;
constexpr auto outputRoomCheck = std::chrono::milliseconds(50);

// The answers of one batch: written as one array once every member is settled, and not at
// all when no member answers (a batch of notifications).
class BatchAnswers {
public:
    explicit BatchAnswers(std::size_t size) : answers_(size), unsettled_(size) {}

    // The array line once the last member is settled; nothing before that.
    std::optional<std::string> settle(std::size_t slot, std::optional<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_[slot] = std::move(answer);
        if (--unsettled_ > 0) return std::nullopt;
        std::string line;
        for (const auto& each : answers_) {
            if (!each) continue;
            line += line.empty() ? '[' : ',';
            line += *each;
        }
        if (line.empty()) return std::nullopt;
        return line + ']';
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<std::string>> answers_;
    std::size_t unsettled_;
};

// Where an answer goes: straight out, or to its place in a batch.
struct Reply {
    std::shared_ptr<BatchAnswers> batch;
    std::size_t slot = 0;
};

struct CallJob {
    boost::json::value id;
    std::string name;
    std::optional<boost::json::object> arguments;
    Reply reply;
};

// False when the output broke. Stops early, as if written, once `closed` is set.
bool writeAll(int fd, std::string_view bytes, const std::atomic<bool>& closed) {
    while (!bytes.empty() && !closed.load()) {
        const auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

std::string refusalLine(const ProtocolError& error) {
    if (error.toolCall) return resultLine(error.id, ToolResult{{error.message}, true}.toJSON());
    return errorLine(error.id, error.code, error.message);
}

}  // namespace

struct StdioServer::Session {
    Session(ServerIdentity identity, ToolsList listTools, ToolCall call)
        : identity(std::move(identity)), listTools(std::move(listTools)), callTool(std::move(call)) {}
    ~Session() {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }

    const ServerIdentity identity;
    const ToolsList listTools;
    const ToolCall callTool;
    bool batchesAllowed = false;  // set by "initialize"; the reader's alone

    // Output: whole lines wait here for the writer thread; nobody else blocks on the client.
    std::mutex outputMutex;
    std::condition_variable outputChanged;
    std::deque<std::string> output;
    std::size_t outputBytes = 0;
    bool writing = false;
    int outputFd = -1;
    std::atomic<bool> outputClosed = false;  // also read between the pieces of one long write
    bool outputBroken = false;
    // Written to when the output breaks, so the reader stops waiting for input.
    int wakeRead = -1;
    int wakeWrite = -1;

    // Calls: the ones waiting for a worker, the workers, and how many calls have not answered.
    std::mutex jobsMutex;
    std::condition_variable jobsChanged;
    std::deque<CallJob> jobs;
    std::size_t workers = 0;      // started, waiting or running a call
    std::size_t busyWorkers = 0;  // running a call
    std::size_t inFlight = 0;     // waiting or running
    bool stopping = false;

    // Queues a line for the writer thread. A worker (`mayBlock`) whose line would go out next
    // writes it itself, which spares a hand-over; the reader never does.
    void post(std::string line, bool mayBlock = false) {
        std::unique_lock lock(outputMutex);
        if (outputClosed || outputBroken) return;
        if (mayBlock && !writing && output.empty()) {
            writing = true;
            lock.unlock();
            line += '\n';
            const bool written = writeAll(outputFd, line, outputClosed);
            lock.lock();
            finishWrite(written);
            return;
        }
        outputBytes += line.size() + 1;
        output.push_back(std::move(line));
        lock.unlock();
        outputChanged.notify_all();
    }

    void deliver(const Reply& reply, std::optional<std::string> answer, bool mayBlock = false) {
        if (reply.batch) answer = reply.batch->settle(reply.slot, std::move(answer));
        if (answer) post(std::move(*answer), mayBlock);
    }

    // Under outputMutex, after a write.
    void finishWrite(bool written) {
        writing = false;
        if (!written) {
            // EPIPE above all: the client is gone. Serving ends as at the end of input.
            outputBroken = true;
            output.clear();
            const char byte = 1;
            [[maybe_unused]] const auto woke = ::write(wakeWrite, &byte, 1);
        }
        outputChanged.notify_all();
    }

    static void writeOutput(const std::shared_ptr<Session>& self) {
        std::unique_lock lock(self->outputMutex);
        std::string block;
        for (;;) {
            self->outputChanged.wait(lock, [&] {
                return (!self->output.empty() && !self->writing) || self->outputClosed || self->outputBroken;
            });
            if (self->outputClosed || self->outputBroken) return;
            // Whatever piled up goes out in one write.
            block.clear();
            for (auto& line : self->output) {
                block += line;
                block += '\n';
            }
            self->output.clear();
            self->outputBytes = 0;
            self->writing = true;
            lock.unlock();
            const bool written = writeAll(self->outputFd, block, self->outputClosed);
            lock.lock();
            self->finishWrite(written);
        }
    }

    bool broken() {
        std::lock_guard lock(outputMutex);
        return outputBroken;
    }

    // False when the input hangs up while the client leaves our answers unread: that is its
    // end too, or such a client would keep us alive.
    bool waitForOutputRoom(int inputFd) {
        for (;;) {
            {
                std::lock_guard lock(outputMutex);
                if (outputBytes <= maxPendingOutputBytes || outputBroken) return true;
            }
            pollfd watched[2] = {{inputFd, 0, 0}, {wakeRead, POLLIN, 0}};
            if (::poll(watched, 2, static_cast<int>(outputRoomCheck.count())) < 0 && errno != EINTR) return false;
            if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
        }
    }

    std::string answer(const CallJob& job) const {
        try {
            const ToolArguments arguments = job.arguments ? &*job.arguments : nullptr;
            return resultLine(job.id, callTool(job.name, arguments).toJSON());
        } catch (const std::exception& error) {
            return errorLine(job.id, errorCode::internalError, errorText(error));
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
            self->deliver(job.reply, self->answer(job), true);
            lock.lock();
            --self->busyWorkers;
            --self->inFlight;
            self->jobsChanged.notify_all();
        }
    }

    // Hands the call to a worker, or queues it while every worker is busy; never waits.
    static void submit(const std::shared_ptr<Session>& self, CallJob job) {
        std::unique_lock lock(self->jobsMutex);
        if (self->inFlight >= maxConcurrentCalls + maxQueuedCalls) {
            lock.unlock();
            self->deliver(job.reply, errorLine(job.id, errorCode::serverBusy, errorMessage(errorCode::serverBusy)));
            return;
        }
        ++self->inFlight;
        self->jobs.push_back(std::move(job));
        if (self->workers - self->busyWorkers < self->jobs.size() && self->workers < maxConcurrentCalls) {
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

    // A call still waiting for a worker is dropped unanswered; one already running answers.
    void cancel(const boost::json::value& id) {
        std::optional<CallJob> dropped;
        {
            std::lock_guard lock(jobsMutex);
            const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const CallJob& job) { return job.id == id; });
            if (found == jobs.end()) return;
            dropped = std::move(*found);
            jobs.erase(found);
            --inFlight;
        }
        jobsChanged.notify_all();
        deliver(dropped->reply, std::nullopt);
    }

    void handle(IncomingMessage message, const Reply& reply, const std::shared_ptr<Session>& self);
    void handleRequest(IncomingRequest& request, const Reply& reply, const std::shared_ptr<Session>& self);
};

void StdioServer::Session::handle(IncomingMessage message, const Reply& reply, const std::shared_ptr<Session>& self) {
    if (auto* error = std::get_if<ProtocolError>(&message)) return deliver(reply, refusalLine(*error));
    if (std::holds_alternative<IgnoredMessage>(message)) return deliver(reply, std::nullopt);
    handleRequest(std::get<IncomingRequest>(message), reply, self);
}

void StdioServer::Session::handleRequest(IncomingRequest& request, const Reply& reply,
                                         const std::shared_ptr<Session>& self) {
    if (request.isNotification) {
        // Notifications ("notifications/initialized", ...) get no answer.
        if (request.method == "notifications/cancelled") {
            const auto* params = request.params.if_object();
            if (const auto* id = params ? params->if_contains("requestId") : nullptr) cancel(*id);
        }
        return deliver(reply, std::nullopt);
    }
    if (request.method == "initialize") {
        auto result = initializeResult(identity, request.params);
        batchesAllowed = result.at("protocolVersion").get_string() == batchProtocolVersion;
        deliver(reply, resultLine(request.id, result));
    } else if (request.method == "ping") {
        deliver(reply, resultLine(request.id, boost::json::object()));
    } else if (request.method == "tools/list") {
        boost::json::object result;
        result["tools"] = listTools();
        deliver(reply, resultLine(request.id, result));
    } else if (request.method == "tools/call") {
        const auto* params = request.params.if_object();
        const auto* name = params ? params->if_contains("name") : nullptr;
        const auto* arguments = params ? params->if_contains("arguments") : nullptr;
        if (!name || !name->is_string() || (arguments && !arguments->is_null() && !arguments->is_object())) {
            return deliver(reply, errorLine(request.id, errorCode::invalidParams, errorMessage(errorCode::invalidParams)));
        }
        CallJob job{request.id, std::string(name->get_string()), std::nullopt, reply};
        if (arguments && arguments->is_object()) job.arguments = arguments->get_object();
        submit(self, std::move(job));
    } else {
        deliver(reply, errorLine(request.id, errorCode::methodNotFound, errorMessage(errorCode::methodNotFound)));
    }
}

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
    : session_(std::make_shared<Session>(std::move(identity), std::move(listTools), std::move(callTool))) {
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
    std::unique_lock lock(session_->outputMutex);
    session_->outputClosed = true;
    session_->output.clear();
    session_->outputBytes = 0;
    session_->outputChanged.notify_all();
    session_->outputChanged.wait_for(lock, limit, [&] { return !session_->writing; });
}

void StdioServer::handleLine(std::string_view line) {
    auto incoming = readMessage(line);
    if (auto* batch = std::get_if<IncomingBatch>(&incoming)) {
        if (!session_->batchesAllowed) {
            session_->post(errorLine(nullptr, errorCode::invalidRequest, errorMessage(errorCode::invalidRequest)));
            return;
        }
        auto answers = std::make_shared<BatchAnswers>(batch->messages.size());
        for (std::size_t slot = 0; slot < batch->messages.size(); ++slot) {
            session_->handle(std::move(batch->messages[slot]), Reply{answers, slot}, session_);
        }
        return;
    }
    std::visit(
        [&](auto& single) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(single)>, IncomingBatch>) {
                session_->handle(std::move(single), Reply{}, session_);
            }
        },
        incoming);
}

std::chrono::steady_clock::time_point StdioServer::run(int inputFd, int outputFd,
                                                       std::chrono::milliseconds drainLimit) {
    session_->outputFd = outputFd;
    auto session = session_;
    std::thread([session] { Session::writeOutput(session); }).detach();

    std::string pending;
    // The current line passed maxLineBytes: it is followed to its end without being kept.
    std::optional<RequestScanner> overlong;
    const auto finishLine = [&] {
        if (overlong) {
            session_->handle(overlong->refusal(requestTooLarge), Reply{}, session_);
        } else if (pending.find_first_not_of(" \t\r") != std::string::npos) {
            handleLine(pending);
        }
        pending.clear();
        overlong.reset();
    };

    std::string chunk(readChunkBytes, '\0');
    while (!session_->broken() && session_->waitForOutputRoom(inputFd)) {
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
            if (overlong) {
                overlong->feed(piece);
            } else if (pending.size() + piece.size() > maxLineBytes) {
                overlong.emplace();
                overlong->feed(withoutByteOrderMark(pending));
                overlong->feed(piece);
                pending.clear();
                pending.shrink_to_fit();
            } else {
                pending.append(piece);
            }
            if (end == std::string_view::npos) break;
            finishLine();
            data.remove_prefix(end + 1);
        }
    }
    // Input that ends without a final line break still holds one message.
    if (!session_->broken() && (overlong || !pending.empty())) finishLine();

    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    {
        std::unique_lock lock(session_->jobsMutex);
        session_->jobsChanged.wait_until(lock, deadline, [&] { return session_->inFlight == 0; });
    }
    std::unique_lock lock(session_->outputMutex);
    session_->outputChanged.wait_until(lock, deadline, [&] {
        return (session_->output.empty() && !session_->writing) || session_->outputBroken || session_->outputClosed;
    });
    return deadline;
}

}  // namespace corvane::cli::mcp
