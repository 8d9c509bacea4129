// The MCP server's protocol loop over pipes, with tools of the test's own.
#include "cli/mcp/stdio_server.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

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

ToolResult testTool(std::string_view name, ToolArguments arguments, Latch& latch) {
    if (name == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(arguments->at("ms").as_int64()));
        return {{"slept"}, false};
    }
    if (name == "block") {
        latch.wait();
        return {{"released"}, false};
    }
    if (name == "fail") throw std::runtime_error("Could not read the local proxy credential.");
    return {{std::string(name) + (arguments ? " " + json::write(*arguments) : "")}, false};
}

// A server running on its own thread, fed and read through pipes.
class PipeServer {
public:
    PipeServer() : latch_(std::make_shared<Latch>()) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        toServer_ = in[1];
        fromServer_ = out[0];
        serverIn_ = in[0];
        serverOut_ = out[1];
        auto latch = latch_;
        server_ = std::make_unique<StdioServer>(
            ServerIdentity{"corvane", "Corvane", "1.20.0", "line one\nline two"},
            [] { return boost::json::array{boost::json::object{{"name", "x"}}}; },
            [latch](std::string_view name, ToolArguments arguments) { return testTool(name, arguments, *latch); });
        finished_ = std::async(std::launch::async, [this] {
            server_->run(serverIn_, serverOut_, 2s);
            server_->closeOutput();
        });
    }
    ~PipeServer() {
        latch_->release();
        closeInput();
        finished_.wait();
        ::close(fromServer_);
        ::close(serverIn_);
        ::close(serverOut_);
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

TEST(StdioServerTest, EveryLineIsAnsweredAndTheNextRequestStillIs) {
    struct Case {
        std::string line;
        std::string answer;  // the whole answer line; empty: none (a notification)
    };
    const std::string overlong = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" +
                                 std::string(maxLineBytes, 'a') + "\"}}";
    const Case cases[] = {
        {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {overlong, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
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
    PipeServer server;
    server.sendLine(request("1", "tools/call", R"({"name":"slow","arguments":{"ms":400}})"));
    // The last message lacks its line break: it is still answered.
    server.send(ping("2"));
    server.closeInput();
    EXPECT_EQ(server.next().at("id"), 2);
    EXPECT_FALSE(server.ended(100ms));
    EXPECT_EQ(server.next().at("result").at("content").at(0).at("text"), "slept");
    EXPECT_TRUE(server.ended(2s));
}

TEST(StdioServerTest, ACallPastTheDrainLimitIsNotWaitedForAndWritesNothingAfterTheEnd) {
    PipeServer server;
    server.sendLine(request("1", "tools/call", R"({"name":"block"})"));
    server.closeInput();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.ended(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    server.release();
    EXPECT_EQ(server.nextLine(300ms), "");
}

TEST(StdioServerTest, BeyondTheCapTheReaderWaitsUntilACallEnds) {
    PipeServer server;
    for (std::size_t i = 0; i <= maxConcurrentCalls; ++i) {
        server.sendLine(request(std::to_string(i), "tools/call", R"({"name":"block"})"));
    }
    server.sendLine(ping("\"after\""));
    // Nothing is refused, but nothing behind the waiting call is read either.
    EXPECT_EQ(server.nextLine(300ms), "");
    server.release();
    std::set<std::string> ids;
    for (std::size_t i = 0; i <= maxConcurrentCalls + 1; ++i) {
        const auto answer = server.next();
        ASSERT_TRUE(answer.is_object());
        ids.insert(json::write(answer.at("id")));
    }
    EXPECT_EQ(ids.size(), maxConcurrentCalls + 2);
    EXPECT_TRUE(ids.contains("\"after\""));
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
