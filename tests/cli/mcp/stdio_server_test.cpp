// The MCP server's protocol loop over pipes, with tools of the test's own.
#include "cli/mcp/stdio_server.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cli/mcp/json_rpc.hpp"
#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

using namespace std::chrono_literals;

// Calls of the tool "block" wait until the test opens the latch.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> runs = 0;  // calls of "block" that started
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
};

ToolOutcome testTool(std::string_view name, ToolArguments arguments, Latch& latch) {
    if (name == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(arguments->at("ms").as_int64()));
        return ToolResult{{"slept"}, false};
    }
    const auto block = [&latch] {
        ++latch.runs;
        latch.wait();
        return ToolResult{{"released"}, false};
    };
    if (name == "block") return block();
    if (name == "gated") return ToolOutcome::gated(block);
    // Blocks before its gated step, which leaves its answer to a step after the gate.
    if (name == "prepare") {
        block();
        return ToolOutcome::gated([] { return ToolOutcome::then([] { return ToolResult{{"started"}, false}; }); });
    }
    if (name == "quickGated") return ToolOutcome::gated([] { return ToolResult{{"stopped"}, false}; });
    if (name == "fail") throw std::runtime_error("Could not read the local proxy credential.");
    return ToolResult{{std::string(name) + (arguments ? " " + json::write(*arguments) : "")}, false};
}

// A server running on its own thread, fed and read through pipes. Calls of "gated" block in a
// step for the lifecycle workers, as the lifecycle tools' gated work does.
class PipeServer {
public:
    // `nonBlockingOutput`: the server's output descriptor is handed over non-blocking.
    explicit PipeServer(bool nonBlockingOutput = false, std::chrono::milliseconds drainLimit = 2s)
        : latch_(std::make_shared<Latch>()) {
        // As the server itself does: a client gone from the output is an error to see, not a signal.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC | (nonBlockingOutput ? O_NONBLOCK : 0)) != 0) {
            throw std::runtime_error("pipe");
        }
        toServer_ = in[1];
        fromServer_ = out[0];
        serverIn_ = in[0];
        serverOut_ = out[1];
        if (nonBlockingOutput && ::fcntl(fromServer_, F_SETFL, 0) != 0) throw std::runtime_error("fcntl");
        auto latch = latch_;
        server_ = std::make_unique<StdioServer>(
            ServerIdentity{"corvane", "Corvane", "1.20.0", "line one\nline two"},
            [] { return boost::json::array{boost::json::object{{"name", "x"}}}; },
            [latch](std::string_view name, ToolArguments arguments) { return testTool(name, arguments, *latch); });
        finished_ = std::async(std::launch::async, [this, drainLimit] {
            server_->run(serverIn_, serverOut_, drainLimit);
            server_->closeOutput();
        });
    }
    ~PipeServer() {
        latch_->release();
        closeInput();
        finished_.wait();
        // A write left behind on a client that stopped reading fails once our end is closed.
        // Only when no write is left is the server's descriptor closed: its number could be
        // reused by the next test while a writer still wrote to it.
        ::close(fromServer_);
        const bool released = server_->closeOutput(60s);
        ::close(serverIn_);
        if (released) ::close(serverOut_);
    }

    void send(const std::string& text) {
        std::size_t written = 0;
        while (written < text.size()) {
            const auto count = ::write(toServer_, text.data() + written, text.size() - written);
            if (count <= 0) throw std::runtime_error("write");
            written += static_cast<std::size_t>(count);
        }
    }
    void sendLine(const std::string& line) { send(line + "\n"); }
    void closeInput() {
        if (toServer_ >= 0) ::close(toServer_);
        toServer_ = -1;
    }
    void release() { latch_->release(); }
    // How many calls of "block" have started, once `expected` have or 10 s have passed.
    int blockRuns(int expected) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (latch_->runs < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return latch_->runs;
    }
    // Sends without blocking for longer than `limit`: false when the server stopped reading.
    bool trySend(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t written = 0;
        while (written < text.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{toServer_, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
            const auto count = ::write(toServer_, text.data() + written, std::min<std::size_t>(text.size() - written, 4096));
            if (count <= 0) return false;
            written += static_cast<std::size_t>(count);
        }
        return true;
    }

    // The next answer line, or empty when none comes in time.
    std::string nextLine(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffer_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd entry{fromServer_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[65536];
            const auto count = ::read(fromServer_, chunk, sizeof chunk);
            if (count <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
        const auto end = buffer_.find('\n');
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }
    boost::json::value next(std::chrono::milliseconds limit = 10s) {
        const auto line = nextLine(limit);
        if (line.empty()) return nullptr;
        return json::parse(line);
    }
    // True once the server has returned from run().
    bool ended(std::chrono::milliseconds limit) { return finished_.wait_for(limit) == std::future_status::ready; }

private:
    std::shared_ptr<Latch> latch_;
    int toServer_ = -1, fromServer_ = -1, serverIn_ = -1, serverOut_ = -1;
    std::unique_ptr<StdioServer> server_;
    std::future<void> finished_;
    std::string buffer_;
};

std::string request(const std::string& id, const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
           (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

std::string ping(const std::string& id) { return request(id, "ping"); }

// A ping of exactly `size` bytes.
std::string ofSize(const std::string& id, std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"x":")";
    return head + std::string(size - head.size() - 3, 'a') + "\"}}";
}

// A batch of `size` pings.
std::string pingBatch(std::size_t size) {
    std::string batch = "[";
    for (std::size_t id = 1; id <= size; ++id) batch += (id > 1 ? "," : "") + ping(std::to_string(id));
    return batch + "]";
}

// Every raw line the protocol layer meets, in order (the batch cases follow the "initialize"
// that allows them), each followed by a ping that must be answered too.
TEST(StdioServerTest, EveryLineIsAnsweredAndTheNextRequestStillIs) {
    struct Case {
        std::string line;
        std::string answer;  // the whole answer line; empty: none (a notification)
    };
    const std::string big(maxLineBytes, 'a');
    const std::string deep = std::string(maxJsonDepth + 1, '[') + std::string(maxJsonDepth + 1, ']');
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + big + "\"}}",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Request too large"}})"},
        {R"({"method":"tools/call","params":{"name":"echo","arguments":{"x":")" + big + R"("}},"jsonrpc":"2.0","id":"big"})",
         R"({"jsonrpc":"2.0","id":"big","result":{"content":[{"type":"text","text":"{\"error\":{\"code\":\"E063_REQUEST_TOO_LARGE\",)"
         R"(\"message\":\"Request too large\",\"recoverable\":false,\"suggestion\":\"Send less than 1 MiB in one request.\"},)"
         R"(\"next_actions\":[],\"ok\":false,\"schema_version\":1,\"tool\":\"echo\"}"},)"
         R"({"type":"text","text":"Request too large"}],"isError":true}})"},
        // An id key written with an escape is still the id.
        {R"({"method":"ping","params":{"x":")" + big + R"("},"jsonrpc":"2.0","\u0069d":119})",
         R"({"jsonrpc":"2.0","id":119,"error":{"code":-32600,"message":"Request too large"}})"},
        // A response is never answered, however large.
        {R"({"jsonrpc":"2.0","id":"r2","result":{"x":")" + big + R"("}})", ""},
        {"[\"" + big + "\"]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request too large"}})"},
        {R"({"method":"notifications/x","params":")" + big + R"(","jsonrpc":"2.0"})", ""},
        {R"({"method":"ping","params":)" + deep + R"(,"jsonrpc":"2.0","id":11})",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32600,"message":"Request nested too deeply"}})"},
        {R"({"method":"tools/call","params":{"name":"echo","arguments":{"x":)" + deep + R"(}},"jsonrpc":"2.0","id":12})",
         R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"{\"error\":{\"code\":\"E064_REQUEST_TOO_DEEP\",)"
         R"(\"message\":\"Request nested too deeply\",\"recoverable\":false,)"
         R"(\"suggestion\":\"Send arguments nested less than 64 levels deep.\"},)"
         R"(\"next_actions\":[],\"ok\":false,\"schema_version\":1,\"tool\":\"echo\"}"},)"
         R"({"type":"text","text":"Request nested too deeply"}],"isError":true}})"},
        {request("13", "tools/call", R"({"name":"echo","arguments":{"x":"cut \ud83d"}})"),
         R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"type":"text","text":"echo {\"x\":\"cut )" + replacement +
             R"(\"}"}]}})"},
        {"\xEF\xBB\xBF" + ping("14"), R"({"jsonrpc":"2.0","id":14,"result":{}})"},
        // A byte-order mark does not count against the limit.
        {"\xEF\xBB\xBF" + ofSize("16", maxLineBytes), R"({"jsonrpc":"2.0","id":16,"result":{}})"},
        {"\xEF\xBB\xBF" + ofSize("17", maxLineBytes + 1),
         R"({"jsonrpc":"2.0","id":17,"error":{"code":-32600,"message":"Request too large"}})"},
        // An id with a lone surrogate comes back as written, so its caller can match it.
        {request(R"("\ud800")", "ping"), R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
        // Not UTF-8, but its id reads.
        {request("15", "ping", "{\"x\":\"\xC3\x28\"}"),
         R"({"jsonrpc":"2.0","id":15,"error":{"code":-32700,"message":"Parse error"}})"},
        {R"({"jsonrpc":"2.0","id":"r1","result":{}})", ""},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {request("2", "resources/list"),
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","method":"no/such/notification"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
        {request("\"p\"", "ping"), R"({"jsonrpc":"2.0","id":"p","result":{}})"},
        {request("3", "tools/list"), R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"x"}]}})"},
        {request("4", "tools/call", R"({"arguments":{}})"),
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params"}})"},
        {request("5", "tools/call", R"({"name":7})"),
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params"}})"},
        {request("6", "tools/call", R"({"name":"echo","arguments":[1]})"),
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params"}})"},
        {request("7", "tools/call"), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"}})"},
        {request("8", "tools/call", R"({"name":"echo","arguments":null})"),
         R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"echo"}]}})"},
        {request("9", "tools/call", R"({"name":"echo","arguments":{"key":"a/b"}})"),
         R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"echo {\"key\":\"a\\/b\"}"}]}})"},
        {request("10", "tools/call", R"({"name":"fail"})"),
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"Could not read the local proxy credential."}})"},
        {"   ", ""},
        {request("20", "initialize", R"({"protocolVersion":"2025-03-26"})"),
         R"({"jsonrpc":"2.0","id":20,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},)"
         R"("serverInfo":{"name":"corvane","title":"Corvane","version":"1.20.0"},"instructions":"line one\nline two"}})"},
        {"[" + request("21", "tools/call", R"({"name":"slow","arguments":{"ms":50}})") +
             R"(,{"jsonrpc":"2.0","method":"notifications/x"},5,{"jsonrpc":"2.0","id":"r","result":{}},)" +
             ping("22") + "]",
         R"([{"jsonrpc":"2.0","id":21,"result":{"content":[{"type":"text","text":"slept"}]}},)"
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}},)"
         R"({"jsonrpc":"2.0","id":22,"result":{}}])"},
        {R"([{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","method":"notifications/y"}])", ""},
        {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        // Past the limit a batch is refused whole, in one short line, however many it holds.
        {pingBatch(maxBatchMessages + 1),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch too large: send at most 64 messages in one batch."}})"},
    };
    PipeServer server;
    int next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 100));
        server.sendLine(c.line);
        const std::string probe = std::to_string(next++);
        server.sendLine(ping(probe));
        // Tool calls run on their own, so their answer may come after the ping's.
        std::multiset<std::string> expected{R"({"jsonrpc":"2.0","id":)" + probe + R"(,"result":{}})"};
        if (!c.answer.empty()) expected.insert(c.answer);
        std::multiset<std::string> answers;
        for (std::size_t i = 0; i < expected.size(); ++i) answers.insert(server.nextLine());
        EXPECT_EQ(answers, expected);
    }
}

TEST(StdioServerTest, InitializeAnswersTheClientsVersionWhenWeSpeakIt) {
    PipeServer server;
    const std::pair<std::string, std::string> versions[] = {
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"}, {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"}, {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
        {R"({"protocolVersion":5})", "2025-11-25"},            {"", "2025-11-25"},
    };
    for (const auto& [params, version] : versions) {
        SCOPED_TRACE(params);
        server.sendLine(request("1", "initialize", params));
        const auto answer = server.next();
        EXPECT_EQ(answer.at("result").at("protocolVersion"), version.c_str());
    }
    server.sendLine(request("2", "initialize", R"({"protocolVersion":"2025-11-25","capabilities":{}})"));
    EXPECT_EQ(json::write(server.next().at("result")),
              R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},)"
              R"("serverInfo":{"name":"corvane","title":"Corvane","version":"1.20.0"},"instructions":"line one\nline two"})");
}

TEST(StdioServerTest, CallsRunAtTheSameTimeAndAnswerWhenDone) {
    PipeServer server;
    server.sendLine(request("1", "tools/call", R"({"name":"slow","arguments":{"ms":600}})"));
    server.sendLine(request("2", "tools/call", R"({"name":"slow","arguments":{"ms":10}})"));
    server.sendLine(ping("3"));
    EXPECT_EQ(server.next().at("id"), 3);
    EXPECT_EQ(server.next().at("id"), 2);
    EXPECT_EQ(server.next().at("id"), 1);
}

TEST(StdioServerTest, EndOfInputLetsARunningCallAnswerThenEnds) {
    // A drain limit no run comes near: the call ends when the test lets it.
    PipeServer server(false, 60s);
    server.sendLine(request("1", "tools/call", R"({"name":"block"})"));
    // The last message lacks its line break: it is still answered.
    server.send(ping("2"));
    server.closeInput();
    EXPECT_EQ(server.next().at("id"), 2);
    EXPECT_FALSE(server.ended(100ms));
    server.release();
    EXPECT_EQ(server.next().at("result").at("content").at(0).at("text"), "released");
    EXPECT_TRUE(server.ended(30s));
}

TEST(StdioServerTest, ACallPastTheDrainLimitIsNotWaitedForAndWritesNothingAfterTheEnd) {
    PipeServer server;
    server.sendLine(request("1", "tools/call", R"({"name":"block"})"));
    const auto start = std::chrono::steady_clock::now();
    server.closeInput();
    // Only against a hang: the call never ends by itself. Not before the 2 s drain limit.
    EXPECT_TRUE(server.ended(30s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    server.release();
    EXPECT_EQ(server.nextLine(300ms), "");
}

TEST(StdioServerTest, BeyondTheCapCallsWaitTheirTurnWhileEverythingElseIsAnsweredAtOnce) {
    PipeServer server;
    for (std::size_t i = 0; i < maxConcurrentCalls; ++i) {
        server.sendLine(request(std::to_string(i), "tools/call", R"({"name":"block"})"));
    }
    for (const auto* id : {"\"q1\"", "\"q2\"", "\"q3\""}) server.sendLine(request(id, "tools/call", R"({"name":"block"})"));
    server.sendLine(ping("\"now\""));
    EXPECT_EQ(server.next().at("id"), "now");
    server.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"q2"}})");
    server.sendLine(request("\"list\"", "tools/list"));
    EXPECT_EQ(server.next().at("id"), "list");
    EXPECT_EQ(server.blockRuns(static_cast<int>(maxConcurrentCalls)), static_cast<int>(maxConcurrentCalls));

    server.release();
    std::set<std::string> ids;
    for (std::size_t i = 0; i < maxConcurrentCalls + 2; ++i) {
        const auto answer = server.next();
        ASSERT_TRUE(answer.is_object());
        ids.insert(json::write(answer.at("id")));
    }
    EXPECT_EQ(ids.size(), maxConcurrentCalls + 2);
    EXPECT_TRUE(ids.contains("\"q1\"") && ids.contains("\"q3\""));
    // The cancelled call never ran and never answers.
    EXPECT_EQ(server.nextLine(500ms), "");
    EXPECT_EQ(server.blockRuns(static_cast<int>(maxConcurrentCalls) + 2), static_cast<int>(maxConcurrentCalls) + 2);
}

// Calls waiting for the gate hold only the workers of their own: however many wait, any other
// call finds a worker at once.
TEST(StdioServerTest, CallsWaitingForOneAnotherLeaveEveryOtherCallAWorker) {
    PipeServer server;
    const int gated = static_cast<int>(maxConcurrentCalls) + 16;
    for (int i = 0; i < gated; ++i) server.sendLine(request(std::to_string(i), "tools/call", R"({"name":"gated"})"));
    server.sendLine(request("\"quick\"", "tools/call", R"({"name":"echo"})"));
    EXPECT_EQ(server.next().at("id"), "quick");
    EXPECT_EQ(server.blockRuns(static_cast<int>(maxConcurrentGatedCalls)), static_cast<int>(maxConcurrentGatedCalls));

    server.release();
    std::set<std::string> ids;
    for (int i = 0; i < gated; ++i) ids.insert(json::write(server.next().at("id")));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(gated));
}

// What a call does before its gated step runs where every call runs: however many calls wait
// there, the gated step of another finds a lifecycle worker at once.
TEST(StdioServerTest, OnlyTheGatedStepOfACallHoldsALifecycleWorker) {
    PipeServer server;
    const int preparing = static_cast<int>(maxConcurrentGatedCalls) * 5;
    for (int i = 0; i < preparing; ++i) {
        server.sendLine(request(std::to_string(i), "tools/call", R"({"name":"prepare"})"));
    }
    EXPECT_EQ(server.blockRuns(preparing), preparing);
    server.sendLine(request("\"stop\"", "tools/call", R"({"name":"quickGated"})"));
    const auto stopped = server.next();
    EXPECT_EQ(stopped.at("id"), "stop");
    EXPECT_EQ(stopped.at("result").at("content").at(0).at("text"), "stopped");

    server.release();
    for (int i = 0; i < preparing; ++i) {
        EXPECT_EQ(server.next().at("result").at("content").at(0).at("text"), "started");
    }
}

// A host may hand over a non-blocking output: a full pipe is waited for, not taken for a gone host.
TEST(StdioServerTest, AFullNonBlockingOutputIsWaitedForAndEveryAnswerArrives) {
    PipeServer server(true);
    const int calls = 3000;
    const std::string pad(200, 'p');
    std::string lines;
    for (int i = 0; i < calls; ++i) {
        lines += request(std::to_string(i), i % 2 ? "tools/call" : "ping", i % 2 ? R"({"name":"echo","arguments":{"pad":")" + pad + R"("}})" : "") + "\n";
    }
    // Far more than the pipe holds, sent before a single answer is read.
    ASSERT_TRUE(server.trySend(lines, 30s));
    std::set<std::int64_t> ids;
    for (int i = 0; i < calls; ++i) {
        const auto answer = server.next();
        ASSERT_TRUE(answer.is_object()) << "answers received: " << i;
        ids.insert(answer.at("id").as_int64());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(calls));
}

TEST(StdioServerTest, PastTheQueueACallIsToldTheServerIsBusyAtOnce) {
    PipeServer server;
    std::string calls;
    for (std::size_t i = 0; i < maxConcurrentCalls + maxQueuedCalls; ++i) {
        calls += request(std::to_string(i), "tools/call", R"({"name":"block"})") + "\n";
    }
    server.send(calls);
    server.sendLine(request("\"over\"", "tools/call", R"({"name":"block"})"));
    EXPECT_EQ(server.nextLine(), R"({"jsonrpc":"2.0","id":"over","error":{"code":-32000,"message":"Server busy"}})");
    server.release();
    std::set<std::string> ids;
    for (std::size_t i = 0; i < maxConcurrentCalls + maxQueuedCalls; ++i) ids.insert(json::write(server.next().at("id")));
    EXPECT_EQ(ids.size(), maxConcurrentCalls + maxQueuedCalls);
}

// A client that closes its input and never reads our answers must not keep us running.
TEST(StdioServerTest, AClientThatStopsReadingDoesNotStopTheReaderNorKeepTheServer) {
    ::signal(SIGPIPE, SIG_IGN);
    PipeServer server;
    std::string pings;
    for (int i = 0; i < 20000; ++i) pings += ping(std::to_string(i)) + "\n";
    ASSERT_TRUE(server.trySend(pings, 5s));
    server.closeInput();
    // By the 2 s drain limit at the latest; the guard is only against a hang.
    EXPECT_TRUE(server.ended(30s));
}

TEST(StdioServerTest, AClientGoneFromTheOutputEndsTheServer) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::signal(SIGPIPE, SIG_IGN);
    StdioServer server({"corvane", "Corvane", "1.20.0", ""}, [] { return boost::json::array(); },
                       [](std::string_view, ToolArguments) { return ToolResult{{"x"}, false}; });
    ::close(out[0]);
    auto finished = std::async(std::launch::async, [&] { server.run(in[0], out[1], 1s); });
    const std::string line = ping("1") + "\n";
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The input stays open: only the broken output ends the loop.
    EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[1]);
}

}  // namespace
}  // namespace corvane::cli::mcp
