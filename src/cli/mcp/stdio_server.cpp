#include "cli/mcp/stdio_server.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cli/mcp/json_rpc.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli::mcp {
namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;
// Memory held by answers the client has not taken yet; past this the reader waits, so a
// client that never reads cannot grow our memory without bound.
constexpr std::size_t maxPendingOutputBytes = 64 * 1024 * 1024;
constexpr auto outputRoomCheck = std::chrono::milliseconds(50);
// How often a wait for a full output looks whether the output was closed meanwhile.
constexpr int outputClosedCheckMs = 50;
// Lines handed to one writev (each with its line break): well within IOV_MAX.
constexpr std::size_t maxLinesPerWrite = 256;
constexpr std::size_t everyLine = std::numeric_limits<std::size_t>::max();
const std::string batchTooLarge =
    "Batch too large: send at most " + std::to_string(maxBatchMessages) + " messages in one batch.";

// What a queued line holds in memory: its buffer, and its place in the queue.
std::size_t heldBytes(const std::string& line) { return line.capacity() + sizeof(std::string) + 16; }

// The answers of one batch: written as one array once every member is settled, and not at
// all when no member answers (a batch of notifications). Each member's answer is held to its
// share of the budget (AnswerShare), so the line stays within what a host reads.
class BatchAnswers {
public:
    explicit BatchAnswers(std::size_t size) : answers_(size), unsettled_(size) {}

    std::size_t size() const { return answers_.size(); }

    // The array line once the last member is settled; nothing before that.
    std::optional<std::string> settle(std::size_t slot, std::optional<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_[slot] = std::move(answer);
        if (--unsettled_ > 0) return std::nullopt;
        std::size_t bytes = 1;
        for (const auto& each : answers_) bytes += each ? each->size() + 1 : 0;
        if (bytes == 1) return std::nullopt;
        std::string line;
        line.reserve(bytes);
        for (auto& each : answers_) {
            if (!each) continue;
            line += line.empty() ? '[' : ',';
            line += *each;
            each.reset();
        }
        line += ']';
        return line;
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
    RequestID id;
    std::string name;
    std::optional<boost::json::object> arguments;
    Reply reply;
    // Set once the tool answered with a step instead of its result: what the call does next.
    std::optional<ToolOutcome> step;
};

// Until `fd` takes more bytes (a client that hands over a non-blocking descriptor and reads
// slowly) or the output is closed.
void waitUntilWritable(int fd, const std::atomic<bool>& closed) {
    pollfd entry{fd, POLLOUT, 0};
    while (!closed.load()) {
        const int ready = ::poll(&entry, 1, outputClosedCheckMs);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    }
}

// Each line (maxLinesPerWrite at most) followed by a line break, straight from the lines' own
// buffers. False when the output broke; stops early, as if written, once `closed` is set.
bool writeLines(int fd, std::span<const std::string> lines, const std::atomic<bool>& closed) {
    static const char lineBreak = '\n';
    std::array<iovec, 2 * maxLinesPerWrite> pieces;
    std::size_t count = 0;
    for (const auto& line : lines.first(std::min(lines.size(), maxLinesPerWrite))) {
        pieces[count++] = {const_cast<char*>(line.data()), line.size()};
        pieces[count++] = {const_cast<char*>(&lineBreak), 1};
    }
    std::size_t first = 0;
    while (first < count && !closed.load()) {
        const auto written = ::writev(fd, pieces.data() + first, static_cast<int>(count - first));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitUntilWritable(fd, closed);
            continue;
        }
        if (written <= 0) return false;  // EPIPE above all: the client is gone
        auto left = static_cast<std::size_t>(written);
        while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

// A "tools/call" refused before it could be read answers like every failed tool.
ToolResult refusedCall(const ProtocolError& error) {
    if (error.message == requestTooDeep) {
        return toolError(*error.refusedTool, "E064_REQUEST_TOO_DEEP", error.message,
                         "Send arguments nested less than " + std::to_string(maxJsonDepth) + " levels deep.");
    }
    return toolError(*error.refusedTool, "E063_REQUEST_TOO_LARGE", error.message,
                     std::string("Send less than 1 MiB in one request."));
}

std::string refusalLine(const ProtocolError& error) {
    if (error.refusedTool) return resultLine(error.id, refusedCall(error).toJSON());
    return errorLine(error.id, error.code, error.message);
}

std::string busyLine(const RequestID& id) {
    return errorLine(id, errorCode::serverBusy, errorMessage(errorCode::serverBusy));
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

    // Output: whole lines wait here for whoever writes; one writer at a time (`writing`).
    std::mutex outputMutex;
    std::condition_variable outputChanged;
    std::deque<std::string> output;
    std::size_t outputBytes = 0;  // held by queued lines and by those being written
    bool writing = false;
    std::vector<std::string> writingBatch;  // the lines being written; only `writing`'s holder's
    // Without a writer thread (none could be started) whoever queues a line writes the queue.
    bool writerThread = false;
    int outputFd = -1;
    std::atomic<bool> outputClosed = false;  // also read between the pieces of one long write
    bool outputBroken = false;
    // Written to when the output breaks, so the reader stops waiting for input.
    int wakeRead = -1;
    int wakeWrite = -1;

    // Workers and the calls waiting for them, of one kind of call.
    struct Lane {
        explicit Lane(std::size_t most) : most(most) {}
        const std::size_t most;  // workers at most
        std::deque<CallJob> jobs;
        std::size_t workers = 0;  // started, waiting or running a call
        std::size_t busy = 0;     // running a call
        std::condition_variable jobsChanged;
    };

    std::mutex jobsMutex;
    Lane calls{maxConcurrentCalls};
    Lane gatedCalls{maxConcurrentGatedCalls};
    std::condition_variable settled;  // a call answered
    std::size_t inFlight = 0;         // waiting or running, in both lanes
    bool stopping = false;

    // Queues a line. A worker (`fromWorker`) whose line would go out next writes it itself,
    // which spares a hand-over; the reader leaves writing to the writer thread while there is one.
    void post(std::string line, bool fromWorker = false) {
        std::unique_lock lock(outputMutex);
        if (outputClosed || outputBroken) return;
        outputBytes += heldBytes(line);
        output.push_back(std::move(line));
        if (!writing && (!writerThread || (fromWorker && output.size() == 1))) {
            writing = true;
            writeQueued(lock, writerThread ? 1 : everyLine);
            return;
        }
        lock.unlock();
        outputChanged.notify_all();
    }

    void deliver(const Reply& reply, std::optional<std::string> answer, bool fromWorker = false) {
        if (reply.batch) answer = reply.batch->settle(reply.slot, std::move(answer));
        if (answer) post(std::move(*answer), fromWorker);
    }

    // Under outputMutex, with `writing` taken: writes up to `most` queued lines, also those that
    // arrive meanwhile, taken out of the queue a batch at a time without copying their bytes,
    // then gives `writing` back. Their bytes count as held until written.
    void writeQueued(std::unique_lock<std::mutex>& lock, std::size_t most) {
        auto& batch = writingBatch;
        while (most > 0 && !output.empty() && !outputClosed && !outputBroken) {
            const std::size_t take = std::min({most, output.size(), maxLinesPerWrite});
            std::size_t held = 0;
            batch.clear();
            for (std::size_t i = 0; i < take; ++i) {
                held += heldBytes(output.front());
                batch.push_back(std::move(output.front()));
                output.pop_front();
            }
            most -= take;
            lock.unlock();
            const bool written = writeLines(outputFd, batch, outputClosed);
            batch.clear();
            lock.lock();
            outputBytes -= held;
            if (!written) {
                // The client is gone. Serving ends as at the end of input.
                outputBroken = true;
                dropQueued();
                const char byte = 1;
                [[maybe_unused]] const auto woke = ::write(wakeWrite, &byte, 1);
            }
        }
        writing = false;
        outputChanged.notify_all();
    }

    // Under outputMutex.
    void dropQueued() {
        for (const auto& line : output) outputBytes -= heldBytes(line);
        output.clear();
    }

    static void writeOutput(const std::shared_ptr<Session>& self) {
        std::unique_lock lock(self->outputMutex);
        for (;;) {
            self->outputChanged.wait(lock, [&] {
                return (!self->output.empty() && !self->writing) || self->outputClosed || self->outputBroken;
            });
            if (self->outputClosed || self->outputBroken) return;
            self->writing = true;
            self->writeQueued(lock, everyLine);
        }
    }

    bool broken() {
        std::lock_guard lock(outputMutex);
        return outputBroken;
    }

    // False when the input hangs up (or `endFd` ends it) while the client leaves our answers
    // unread: that is its end too, or such a client would keep us alive.
    bool waitForOutputRoom(int inputFd, int endFd) {
        for (;;) {
            {
                std::lock_guard lock(outputMutex);
                if (outputBytes <= maxPendingOutputBytes || outputBroken) return true;
            }
            pollfd watched[3] = {{inputFd, 0, 0}, {wakeRead, POLLIN, 0}, {endFd, POLLIN, 0}};
            if (::poll(watched, 3, static_cast<int>(outputRoomCheck.count())) < 0 && errno != EINTR) return false;
            if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || watched[2].revents != 0) return false;
        }
    }

    // The call's answer line, or false when it goes on with its next step (left in `job`).
    std::optional<std::string> answer(CallJob& job) const {
        const AnswerShare share(job.reply.batch ? job.reply.batch->size() : 1);
        try {
            const ToolArguments arguments = job.arguments ? &*job.arguments : nullptr;
            auto outcome = job.step ? job.step->next() : callTool(job.name, arguments);
            if (outcome.settled()) return resultLine(job.id, outcome.result().toJSON());
            job.step = std::move(outcome);
            return std::nullopt;
        } catch (const std::exception& error) {
            return errorLine(job.id, errorCode::internalError, cutToBytes(errorText(error), answerBytes()));
        } catch (...) {
            return errorLine(job.id, errorCode::internalError, errorMessage(errorCode::internalError));
        }
    }

    Lane& laneOf(const CallJob& job) { return job.step && job.step->waitsForGate() ? gatedCalls : calls; }

    // Under jobsMutex: queues the job in its lane, with one more worker when every one is busy
    // and the lane may have more. False when the lane has no worker and none can be had.
    static bool enqueue(const std::shared_ptr<Session>& self, CallJob& job) {
        Lane& lane = self->laneOf(job);
        if (lane.workers - lane.busy <= lane.jobs.size() && lane.workers < lane.most) {
            try {
                std::thread([self, &lane] { work(self, lane); }).detach();
                ++lane.workers;
            } catch (const std::system_error&) {
                // No thread to spare: a worker of the lane takes the call when it is done.
                if (lane.workers == 0) return false;
            }
        }
        lane.jobs.push_back(std::move(job));
        lane.jobsChanged.notify_one();
        return true;
    }

    static void work(const std::shared_ptr<Session>& self, Lane& lane) {
        std::unique_lock lock(self->jobsMutex);
        for (;;) {
            lane.jobsChanged.wait(lock, [&] { return !lane.jobs.empty() || self->stopping; });
            if (lane.jobs.empty()) {
                --lane.workers;
                return;
            }
            CallJob job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
            ++lane.busy;
            lock.unlock();
            auto line = self->answer(job);
            if (!line) {
                // On to the lane of its next step, still in flight.
                lock.lock();
                --lane.busy;
                if (enqueue(self, job)) continue;
                ++lane.busy;
                lock.unlock();
                // That lane has no worker and none can be had: this one takes the rest of the
                // call, as a queue without a thread runs its jobs on the caller. The gate
                // still orders the lifecycle steps.
                while (!line) line = self->answer(job);
            }
            self->deliver(job.reply, std::move(line), true);
            lock.lock();
            --lane.busy;
            --self->inFlight;
            self->settled.notify_all();
        }
    }

    // Hands the call to a worker of its lane, or queues it while every one is busy; never waits.
    static void submit(const std::shared_ptr<Session>& self, CallJob job) {
        std::unique_lock lock(self->jobsMutex);
        // With no worker to be had the call is told at once and the reader goes on.
        if (self->inFlight >= maxConcurrentCalls + maxQueuedCalls || !enqueue(self, job)) {
            lock.unlock();
            self->deliver(job.reply, busyLine(job.id));
            return;
        }
        ++self->inFlight;
    }

    // A call still waiting for a worker is dropped unanswered; one already running answers.
    void cancel(const boost::json::value& id) {
        std::optional<CallJob> dropped;
        {
            std::lock_guard lock(jobsMutex);
            for (Lane* lane : {&calls, &gatedCalls}) {
                const auto found = std::find_if(lane->jobs.begin(), lane->jobs.end(),
                                                [&](const CallJob& job) { return job.id.value() == id; });
                if (found == lane->jobs.end()) continue;
                dropped = std::move(*found);
                lane->jobs.erase(found);
                --inFlight;
                break;
            }
        }
        if (!dropped) return;
        settled.notify_all();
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
    session_->calls.jobsChanged.notify_all();
    session_->gatedCalls.jobsChanged.notify_all();
}

bool StdioServer::closeOutput(std::chrono::milliseconds limit) {
    std::unique_lock lock(session_->outputMutex);
    session_->outputClosed = true;
    session_->dropQueued();
    session_->outputChanged.notify_all();
    return session_->outputChanged.wait_for(lock, limit, [&] { return !session_->writing; });
}

namespace {

// One message, or a batch of them, to answer.
void handleLine(const std::shared_ptr<StdioServer::Session>& session, IncomingLine incoming) {
    if (auto* batch = std::get_if<IncomingBatch>(&incoming)) {
        if (!session->batchesAllowed) {
            session->post(errorLine(nullptr, errorCode::invalidRequest, errorMessage(errorCode::invalidRequest)));
            return;
        }
        if (batch->messages.size() > maxBatchMessages) {
            session->post(errorLine(nullptr, errorCode::invalidRequest, batchTooLarge));
            return;
        }
        auto answers = std::make_shared<BatchAnswers>(batch->messages.size());
        for (std::size_t slot = 0; slot < batch->messages.size(); ++slot) {
            session->handle(std::move(batch->messages[slot]), Reply{answers, slot}, session);
        }
        return;
    }
    std::visit(
        [&](auto& single) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(single)>, IncomingBatch>) {
                session->handle(std::move(single), Reply{}, session);
            }
        },
        incoming);
}

}  // namespace

std::chrono::steady_clock::time_point StdioServer::run(int inputFd, int outputFd, std::chrono::milliseconds drainLimit,
                                                       int endFd) {
    session_->outputFd = outputFd;
    auto session = session_;
    // Set before any line is queued; nobody else changes it.
    session_->writerThread = true;
    try {
        std::thread([session] { Session::writeOutput(session); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: lines are written by whoever queues them.
        session_->writerThread = false;
    }

    LineReader lines;
    const auto handle = [&session](IncomingLine line) { handleLine(session, std::move(line)); };
    std::string chunk(readChunkBytes, '\0');
    while (!session_->broken() && session_->waitForOutputRoom(inputFd, endFd)) {
        // A negative `endFd` is left out of the poll.
        pollfd watched[3] = {{inputFd, POLLIN, 0}, {session_->wakeRead, POLLIN, 0}, {endFd, POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0 || watched[2].revents != 0) break;
        const auto count = ::read(inputFd, chunk.data(), chunk.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;
        lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(count)), handle);
    }
    if (!session_->broken()) lines.finish(handle);

    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    {
        std::unique_lock lock(session_->jobsMutex);
        session_->settled.wait_until(lock, deadline, [&] { return session_->inFlight == 0; });
    }
    std::unique_lock lock(session_->outputMutex);
    session_->outputChanged.wait_until(lock, deadline, [&] {
        return (session_->output.empty() && !session_->writing) || session_->outputBroken || session_->outputClosed;
    });
    return deadline;
}

}  // namespace corvane::cli::mcp
