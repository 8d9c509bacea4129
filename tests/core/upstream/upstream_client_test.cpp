#include "core/upstream/upstream_client.hpp"
#include "core/upstream/transfer_pool.hpp"

#include <gtest/gtest.h>
#include <cstdio>
#include <set>
#include <sstream>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/config/proxy_configuration.hpp"
#include "core/upstream/openrouter_attribution.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpstream;
namespace UC = UpstreamClient;

// Generous bound for answers that should come at once; a hang fails instead of blocking.
constexpr auto answerWait = 10s;

// An event loop of its own that drives the transfers started on it, as a proxy
// connection's loop does.
class LoopThread {
public:
    LoopThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] {
        UC::LoopTransfers transfers(io_);
        io_.run();
    }) {}
    ~LoopThread() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    template <typename Start>
    auto onLoop(Start start) {
        std::packaged_task<decltype(start())()> task(std::move(start));
        auto result = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Where the fixture's transfers start: a loop of their own, or (when null) the pool threads.
LoopThread* activeLoop = nullptr;

std::unique_ptr<UC::Exchange> startForward(UpstreamRequest request, const UpstreamEndpoint& endpoint,
                                           std::function<void(UC::ForwardResult)> done) {
    if (!activeLoop) return UC::forward(std::move(request), endpoint, std::move(done));
    return activeLoop->onLoop([&] { return UC::forward(std::move(request), endpoint, std::move(done)); });
}

std::unique_ptr<UC::LineStream> startStreaming(UpstreamRequest request, const UpstreamEndpoint& endpoint) {
    if (!activeLoop) return UC::forwardStreaming(std::move(request), endpoint);
    return activeLoop->onLoop([&] { return UC::forwardStreaming(std::move(request), endpoint); });
}

UpstreamEndpoint endpointFor(const FakeUpstream& fake, std::optional<std::string> key = "provider-key") {
    UpstreamEndpoint endpoint;
    endpoint.provider = UpstreamProvider::openAI;
    endpoint.baseURL = fake.baseURL();
    endpoint.apiKey = std::move(key);
    endpoint.requestTimeoutSeconds = 30;
    return endpoint;
}

UpstreamRequest chatRequest(std::string body = R"({"model":"m","messages":[]})") {
    UpstreamRequest request;
    request.path = "/chat/completions";
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

UC::ForwardResult forwardAndWait(UpstreamRequest request, const UpstreamEndpoint& endpoint) {
    auto promise = std::make_shared<std::promise<UC::ForwardResult>>();
    auto future = promise->get_future();
    auto exchange = startForward(std::move(request), endpoint,
                                [promise](UC::ForwardResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(answerWait) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

UC::LineStream::Chunk readAndWait(UC::LineStream& stream) {
    auto promise = std::make_shared<std::promise<UC::LineStream::Chunk>>();
    auto future = promise->get_future();
    stream.read([promise](UC::LineStream::Chunk chunk) { promise->set_value(std::move(chunk)); });
    if (future.wait_for(answerWait) != std::future_status::ready) {
        ADD_FAILURE() << "no lines";
        UC::LineStream::Chunk end;
        end.finished = true;
        return end;
    }
    return future.get();
}

struct StreamResult {
    std::vector<std::string> lines;
    std::exception_ptr error;
};

StreamResult readAll(UC::LineStream& stream) {
    StreamResult result;
    while (true) {
        auto chunk = readAndWait(stream);
        for (auto& line : chunk.lines) result.lines.push_back(std::move(line));
        if (chunk.finished) {
            result.error = chunk.error;
            return result;
        }
    }
}

template <typename Error>
std::optional<Error> errorAs(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        return typed;
    } catch (...) {
    }
    return std::nullopt;
}

int transportCode(const std::exception_ptr& error) {
    auto transport = errorAs<UC::TransportError>(error);
    return transport ? transport->code() : 0;
}

enum class Driver { poolThreads, eventLoop };

// Every exchange test runs on both drivers of the transfers.
class UpstreamClientTest : public ::testing::TestWithParam<Driver> {
protected:
    void SetUp() override {
        if (GetParam() == Driver::eventLoop) {
            loop = std::make_unique<LoopThread>();
            activeLoop = loop.get();
        }
    }
    void TearDown() override { activeLoop = nullptr; }

    testing::TempHome home;
    FakeUpstream fake;
    std::unique_ptr<LoopThread> loop;
};

INSTANTIATE_TEST_SUITE_P(Drivers, UpstreamClientTest, ::testing::Values(Driver::poolThreads, Driver::eventLoop),
                         [](const auto& info) { return info.param == Driver::poolThreads ? "pool" : "loop"; });

TEST_P(UpstreamClientTest, BufferedExchangeReturnsStatusHeadersAndBody) {
    fake.enqueue(FakeReply::json(200, R"({"id":"x","choices":[]})"));
    auto result = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_FALSE(result.error);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(result.response->body, R"({"id":"x","choices":[]})");
    bool sawContentType = false;
    for (const auto& [name, value] : result.response->headers) {
        if (name == "Content-Type") sawContentType = value == "application/json";
    }
    EXPECT_TRUE(sawContentType);

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, R"({"model":"m","messages":[]})");
}

TEST_P(UpstreamClientTest, ConnectionsClosedAfterAnAnswerAreReplacedAndKeptOnesReused) {
    // Curl closes a connection the provider closes and opens another, often under the same
    // descriptor number; one kept alive is used again. Every exchange must be served.
    auto endpoint = endpointFor(fake);
    endpoint.requestTimeoutSeconds = 5;
    for (int i = 0; i < 12; ++i) {
        auto reply = FakeReply::json(200, R"({"n":)" + std::to_string(i) + "}");
        if (i % 3 == 0) reply.headers.emplace_back("Connection", "close");
        fake.enqueue(reply);
        auto result = forwardAndWait(chatRequest(), endpoint);
        ASSERT_FALSE(result.error) << i;
        ASSERT_TRUE(result.response) << i;
        EXPECT_EQ(result.response->body, R"({"n":)" + std::to_string(i) + "}");
    }
    EXPECT_EQ(fake.requests().size(), 12u);
}

// The inodes of this process's own sockets: other processes (tests running beside this one)
// may hold connections to a port that this test's provider took over after theirs closed.
std::set<std::string> ownSocketInodes() {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        const std::string text = error ? std::string() : target.string();
        if (text.starts_with("socket:[") && text.ends_with("]")) inodes.insert(text.substr(8, text.size() - 9));
    }
    return inodes;
}

// Loopback IPv4 sockets of this process in `wantedState` (the kernel's hex code) whose peer is
// on `port`.
std::size_t socketsTo(std::uint16_t port, const char* wantedState) {
    const auto own = ownSocketInodes();
    std::ifstream table("/proc/net/tcp");
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::size_t count = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == wantedState && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted &&
            own.contains(inode))
            ++count;
    }
    return count;
}

std::size_t closeWaitSocketsTo(std::uint16_t port) { return socketsTo(port, "08"); }
std::size_t establishedSocketsTo(std::uint16_t port) { return socketsTo(port, "01"); }

TEST_P(UpstreamClientTest, PooledConnectionsThePeerClosesAreClosedSoon) {
    if (GetParam() != Driver::eventLoop) GTEST_SKIP() << "the proxy's transfers run on its loops";
    auto provider = std::make_unique<FakeUpstream>();
    const auto port = provider->port();
    auto result = forwardAndWait(chatRequest(), endpointFor(*provider));
    ASSERT_TRUE(result.response);
    // The provider goes away while its connection waits in the pool.
    provider.reset();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (closeWaitSocketsTo(port) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closeWaitSocketsTo(port), 0u);
    // The loop goes on serving.
    fake.enqueue(FakeReply::json(200, "{}"));
    auto next = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(next.response);
    EXPECT_EQ(next.response->statusCode, 200);
}

TEST_P(UpstreamClientTest, APooledConnectionIdleOverTheLimitIsClosed) {
    if (GetParam() != Driver::eventLoop) GTEST_SKIP() << "the proxy's transfers run on its loops";
    UC::setPooledConnectionIdleLimit(1s);
    struct Restore {
        ~Restore() { UC::setPooledConnectionIdleLimit(UC::defaultPooledConnectionIdleLimit); }
    } restore;
    fake.enqueue(FakeReply::json(200, "{}"));
    auto result = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(result.response);
    // Kept for reuse while it is fresh...
    EXPECT_EQ(establishedSocketsTo(fake.port()), 1u);
    // ...and let go once unused past the limit, though the provider keeps its end open.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (establishedSocketsTo(fake.port()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(establishedSocketsTo(fake.port()), 0u);
    fake.enqueue(FakeReply::json(200, "{}"));
    auto next = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(next.response);
    EXPECT_EQ(next.response->statusCode, 200);
}

TEST_P(UpstreamClientTest, ForwardsOnlyWhatTheProviderMaySee) {
    fake.enqueue(FakeReply::json(200, "{}"));
    auto request = chatRequest();
    request.headers = {
        {"Authorization", "Bearer local-proxy-credential"},
        {"X-Api-Key", "local"},
        {"api-key", "local"},
        {"Host", "evil.example"},
        {"Content-Length", "999"},
        {"X-Wayloft-Tutor", "e30"},
        {"X-Corvane-Client", "wayloft"},
        {"X-Corvane-Session-ID", "s"},
        {"X-Corvane-Role", "lead"},
        {"Connection", "keep-alive, X-Hop"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Trailer", "X-T"},
        {"Upgrade", "h2c"},
        {"Expect", "100-continue"},
        {"Transfer-Encoding", "chunked"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Proxy-Connection", "keep-alive"},
        {"Accept-Encoding", "gzip"},
        {"X-Hop", "hop"},
        {"X-Custom", "1"},
        {"User-Agent", "OpenAI/JS 4.0"},
        {"X-Dup", "first"},
        {"x-dup", "second"},
        {"X-Injected", "a\r\nX-Evil: 1"},
        {"Bad Name", "x"},
    };
    auto result = forwardAndWait(std::move(request), endpointFor(fake, "sk-provider"));
    ASSERT_FALSE(result.error);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];

    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-provider");
    EXPECT_EQ(seen.headerCount("Authorization"), 1u);
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
    EXPECT_EQ(seen.header("X-Custom"), "1");
    EXPECT_EQ(seen.header("User-Agent"), "OpenAI/JS 4.0");
    EXPECT_EQ(seen.header("X-Dup"), "second");
    EXPECT_EQ(seen.headerCount("X-Dup"), 1u);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    for (const char* name : {"X-Api-Key", "api-key", "X-Wayloft-Tutor", "X-Corvane-Client", "X-Corvane-Session-ID",
                             "X-Corvane-Role", "Keep-Alive", "TE", "Trailer", "Upgrade", "Expect",
                             "Transfer-Encoding", "Proxy-Authorization", "Proxy-Connection", "X-Hop", "X-Injected",
                             "X-Evil", "Bad Name"}) {
        EXPECT_FALSE(seen.header(name)) << name;
    }
    // The client's "gzip" is not passed on: answers are asked for uncompressed.
    EXPECT_EQ(seen.header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen.headerCount("Accept-Encoding"), 1u);
    auto connection = seen.header("Connection");
    EXPECT_TRUE(!connection || connection->find("X-Hop") == std::string::npos);
}

struct DefaultsCase {
    const char* name;
    std::optional<std::string> body;
    std::optional<std::string> clientAccept;
    std::optional<std::string> clientContentType;
    std::optional<std::string> key;
    std::optional<std::string> accept;
    std::optional<std::string> contentType;
    std::optional<std::string> authorization;
};

class UpstreamHeaderDefaults : public ::testing::TestWithParam<DefaultsCase> {
protected:
    testing::TempHome home;
};

std::optional<std::string> headerValue(const HTTPHeaderList& headers, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            EXPECT_FALSE(found) << "repeated " << name;
            found = value;
        }
    }
    return found;
}

TEST_P(UpstreamHeaderDefaults, AddsJSONDefaultsAndCredential) {
    const auto& c = GetParam();
    UpstreamRequest request;
    request.path = "/chat/completions";
    request.body = c.body;
    if (c.clientAccept) request.headers.emplace_back("accept", *c.clientAccept);
    if (c.clientContentType) request.headers.emplace_back("content-type", *c.clientContentType);
    UpstreamEndpoint endpoint;
    endpoint.baseURL = "https://api.example.com/v1";
    endpoint.apiKey = c.key;
    auto headers = UC::upstreamHeaders(request, endpoint, "https://api.example.com/v1/chat/completions");
    EXPECT_EQ(headerValue(headers, "Accept"), c.accept);
    EXPECT_EQ(headerValue(headers, "Content-Type"), c.contentType);
    EXPECT_EQ(headerValue(headers, "Authorization"), c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamHeaderDefaults,
    ::testing::Values(
        DefaultsCase{"streamTrue", R"({"stream":true})", std::nullopt, std::nullopt, "k", "text/event-stream",
                     "application/json", "Bearer k"},
        DefaultsCase{"streamOne", R"({"stream":1})", std::nullopt, std::nullopt, "k", "text/event-stream",
                     "application/json", "Bearer k"},
        DefaultsCase{"streamFalse", R"({"stream":false})", std::nullopt, std::nullopt, "k", "application/json",
                     "application/json", "Bearer k"},
        DefaultsCase{"streamText", R"({"stream":"true"})", std::nullopt, std::nullopt, "k", "application/json",
                     "application/json", "Bearer k"},
        DefaultsCase{"notJSON", "stream", std::nullopt, std::nullopt, "k", "application/json", "application/json",
                     "Bearer k"},
        DefaultsCase{"anyAcceptReplaced", R"({"stream":true})", " */* ", std::nullopt, "k", "text/event-stream",
                     "application/json", "Bearer k"},
        DefaultsCase{"blankAcceptReplaced", R"({})", "  ", std::nullopt, "k", "application/json",
                     "application/json", "Bearer k"},
        DefaultsCase{"clientAcceptKept", R"({"stream":true})", "application/json", std::nullopt, "k",
                     "application/json", "application/json", "Bearer k"},
        DefaultsCase{"clientContentTypeKept", R"({})", std::nullopt, "text/plain", "k", "application/json",
                     "text/plain", "Bearer k"},
        DefaultsCase{"noBodyNoDefaults", std::nullopt, std::nullopt, std::nullopt, "k", std::nullopt, std::nullopt,
                     "Bearer k"},
        DefaultsCase{"emptyKeyNoAuthorization", R"({})", std::nullopt, std::nullopt, "", "application/json",
                     "application/json", std::nullopt},
        DefaultsCase{"absentKeyNoAuthorization", R"({})", std::nullopt, std::nullopt, std::nullopt,
                     "application/json", "application/json", std::nullopt},
        DefaultsCase{"keyNotTrimmed", R"({})", std::nullopt, std::nullopt, " k ", "application/json",
                     "application/json", "Bearer  k "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpstreamClientAttribution, OpenRouterRequestsNameTheApplication) {
    testing::TempHome home;
    UpstreamRequest request = chatRequest();
    request.headers = {{"X-Title", "Other"}, {"http-referer", "https://client.example"}};
    UpstreamEndpoint endpoint;
    endpoint.provider = UpstreamProvider::openRouter;
    endpoint.baseURL = std::string(UpstreamProvider(UpstreamProvider::openRouter).defaultAPIBaseURL());
    auto url = UC::buildUpstreamURL(request.path, endpoint.baseURL);
    auto headers = UC::upstreamHeaders(request, endpoint, url);
    EXPECT_EQ(headerValue(headers, "X-Title"), "Corvane");
    EXPECT_EQ(headerValue(headers, "X-OpenRouter-Title"), "Corvane");
    EXPECT_EQ(headerValue(headers, "HTTP-Referer"), std::string(OpenRouterAppAttribution::referer));

    auto local = UC::upstreamHeaders(request, endpoint, "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(headerValue(local, "X-Title"), "Other");
    EXPECT_FALSE(headerValue(local, "X-OpenRouter-Title"));
}

TEST(UpstreamClientAuthorization, RefusesKeysWithControlCharacters) {
    testing::TempHome home;
    EXPECT_EQ(UC::authorizationHeaderValue(std::string("sk-1")), "Bearer sk-1");
    EXPECT_FALSE(UC::authorizationHeaderValue(std::nullopt));
    EXPECT_FALSE(UC::authorizationHeaderValue(std::string()));
    for (std::string key : {std::string("sk\r\nX-Evil: 1"), std::string("sk\n"), std::string("a\tb"),
                            std::string("a\x7f"), std::string("a\0b", 3), std::string("a\xC2\x85" "b")}) {
        EXPECT_THROW(UC::authorizationHeaderValue(key), UC::UpstreamError) << key;
    }
    try {
        UC::authorizationHeaderValue(std::string("x\ny"));
    } catch (const UC::UpstreamError& error) {
        EXPECT_EQ(error.kind(), UC::UpstreamError::Kind::invalidAPIKey);
        EXPECT_STREQ(error.what(), "API key contains control characters.");
    }
}

TEST_P(UpstreamClientTest, KeyWithControlCharactersSendsNothing) {
    auto result = forwardAndWait(chatRequest(), endpointFor(fake, "sk\r\nX-Evil: 1"));
    auto error = errorAs<UC::UpstreamError>(result.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::invalidAPIKey);
    auto stream = startStreaming(chatRequest(), endpointFor(fake, "sk\x01"));
    auto streamed = readAll(*stream);
    EXPECT_TRUE(errorAs<UC::UpstreamError>(streamed.error));
    EXPECT_TRUE(fake.requests().empty());
}

TEST(UpstreamClientURL, BuildsAndRefuses) {
    testing::TempHome home;
    EXPECT_EQ(UC::buildUpstreamURL("chat/completions", "http://127.0.0.1:8080/v1///"),
              "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(UC::buildUpstreamURL("/models", "HTTPS://api.example.com/v1"), "https://api.example.com/v1/models");
    EXPECT_EQ(UC::buildUpstreamURL("/x", "http://[::1]:9/"), "http://[::1]:9/x");
    for (const char* base : {"ftp://example.com/v1", "file:///etc", "not a url", "http:///path", "", "//host/v1"}) {
        EXPECT_THROW(UC::buildUpstreamURL("/chat/completions", base), UC::InvalidUpstreamURL) << base;
    }
    try {
        UC::buildUpstreamURL("/x", "ftp://h");
    } catch (const UC::InvalidUpstreamURL& error) {
        EXPECT_STREQ(error.what(), "Invalid upstream URL.");
    }
}

TEST_P(UpstreamClientTest, InvalidURLFailsBeforeSending) {
    auto endpoint = endpointFor(fake);
    endpoint.baseURL = "ftp://127.0.0.1:" + std::to_string(fake.port());
    auto result = forwardAndWait(chatRequest(), endpoint);
    EXPECT_TRUE(errorAs<UC::InvalidUpstreamURL>(result.error));
    auto stream = startStreaming(chatRequest(), endpoint);
    auto first = readAndWait(*stream);
    EXPECT_TRUE(first.finished);
    EXPECT_TRUE(first.lines.empty());
    EXPECT_TRUE(errorAs<UC::InvalidUpstreamURL>(first.error));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_P(UpstreamClientTest, RedirectIsAnAnswerNeverFollowed) {
    FakeReply redirect = FakeReply::text(302, "moved");
    redirect.headers.emplace_back("Location", fake.baseURL() + "/elsewhere");
    fake.enqueue(redirect);
    auto result = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 302);
    EXPECT_EQ(result.response->body, "moved");

    fake.enqueue(redirect);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto streamed = readAll(*stream);
    EXPECT_TRUE(streamed.lines.empty());
    auto error = errorAs<UC::UpstreamError>(streamed.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::httpError);
    EXPECT_EQ(error->statusCode(), 302);
    EXPECT_STREQ(error->what(), "Upstream HTTP 302");
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_P(UpstreamClientTest, ErrorStatusesCarryTheirBodies) {
    fake.enqueue(FakeReply::json(429, R"({"error":{"message":"slow down"}})"));
    auto buffered = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(buffered.response);
    EXPECT_EQ(buffered.response->statusCode, 429);
    EXPECT_EQ(buffered.response->body, R"({"error":{"message":"slow down"}})");

    FakeReply streamedError = FakeReply::text(500, "");
    streamedError.streamed = true;
    streamedError.parts = {"line one\n", "line two"};
    fake.enqueue(streamedError);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto streamed = readAll(*stream);
    EXPECT_TRUE(streamed.lines.empty());
    auto error = errorAs<UC::UpstreamError>(streamed.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 500);
    EXPECT_EQ(error->body(), "line one\nline two");
}

TEST_P(UpstreamClientTest, ErrorBodiesStopAtOneMebibyte) {
    std::string huge(UC::maxErrorBodyBytes + 300'000, 'e');
    huge[0] = 'S';
    fake.enqueue(FakeReply::text(503, huge));
    auto buffered = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(buffered.response);
    EXPECT_EQ(buffered.response->statusCode, 503);
    EXPECT_EQ(buffered.response->body, huge.substr(0, UC::maxErrorBodyBytes));

    FakeReply chunked = FakeReply::text(400, "");
    chunked.streamed = true;
    chunked.parts.assign(20, std::string(100'000, 'x'));
    fake.enqueue(chunked);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto error = errorAs<UC::UpstreamError>(readAll(*stream).error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 400);
    EXPECT_EQ(error->body(), std::string(UC::maxErrorBodyBytes, 'x'));
}

TEST_P(UpstreamClientTest, StreamsLinesWithoutBlankLines) {
    FakeReply reply = FakeReply::eventStream({});
    reply.parts = {"data: a\r\n\r\ndata: b\r", "\n\r\ndata: c\rdata: d\n\n", "data: \xff\xfe\n", ":\n\n", "data: last"};
    fake.enqueue(reply);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto result = readAll(*stream);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"data: a\n", "data: b\n", "data: c\n", "data: d\n",
                                                       "data: \xEF\xBF\xBD\xEF\xBF\xBD\n", ":\n", "data: last\n"}));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].header("Accept"), "text/event-stream");
}

TEST_P(UpstreamClientTest, EndlessLineIsRefused) {
    FakeReply reply = FakeReply::eventStream({});
    reply.parts = {"data: ok\n", std::string(UC::maxLineBytes / 2, 'x'), std::string(UC::maxLineBytes / 2 + 1, 'x')};
    fake.enqueue(reply);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto result = readAll(*stream);
    EXPECT_EQ(result.lines, std::vector<std::string>{"data: ok\n"});
    auto error = errorAs<UC::UpstreamError>(result.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::responseTooLarge);
}

TEST_P(UpstreamClientTest, CerebrasChatBodyGetsLeadingSystemMessage) {
    fake.enqueue(FakeReply::json(200, "{}"));
    auto endpoint = endpointFor(fake);
    endpoint.provider = UpstreamProvider::cerebras;
    auto result = forwardAndWait(
        chatRequest(R"({"messages":[{"role":"user","content":"u"},{"role":"system","content":"S"}]})"), endpoint);
    ASSERT_TRUE(result.response);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(boost::json::parse(fake.requests()[0].body),
              boost::json::parse(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"u"}]})"));
}

TEST_P(UpstreamClientTest, ResetMidStreamIsALostConnection) {
    FakeReply reply = FakeReply::eventStream({"data: 1", "data: 2", "data: 3"});
    reply.ending = FakeReply::Ending::reset;
    fake.enqueue(reply);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto result = readAll(*stream);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"data: 1\n", "data: 2\n", "data: 3\n"}));
    EXPECT_EQ(transportCode(result.error), UC::TransportErrorCode::networkConnectionLost);
}

TEST_P(UpstreamClientTest, SilenceEndsWithTheIdleTimeOut) {
    auto endpoint = endpointFor(fake);
    endpoint.requestTimeoutSeconds = 0.3;
    fake.enqueue(FakeReply::silent());
    auto buffered = forwardAndWait(chatRequest(), endpoint);
    EXPECT_EQ(transportCode(buffered.error), UC::TransportErrorCode::timedOut);

    FakeReply stalls = FakeReply::eventStream({"data: 1"});
    stalls.ending = FakeReply::Ending::hang;
    fake.enqueue(stalls);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpoint);
    auto result = readAll(*stream);
    EXPECT_EQ(result.lines, std::vector<std::string>{"data: 1\n"});
    EXPECT_EQ(transportCode(result.error), UC::TransportErrorCode::timedOut);
}

TEST_P(UpstreamClientTest, SteadyTrickleOutlivesIdleButNotTotal) {
    std::vector<std::string> lines;
    for (int index = 0; index < 12; ++index) lines.push_back("data: " + std::to_string(index));
    auto endpoint = endpointFor(fake);
    endpoint.requestTimeoutSeconds = 0.5;

    fake.enqueue(FakeReply::eventStream(lines, 100ms));
    auto whole = startStreaming(chatRequest(R"({"stream":true})"), endpoint);
    auto completed = readAll(*whole);
    EXPECT_FALSE(completed.error);
    EXPECT_EQ(completed.lines.size(), lines.size());

    endpoint.totalTimeoutSeconds = 0.4;
    fake.enqueue(FakeReply::eventStream(lines, 100ms));
    auto limited = startStreaming(chatRequest(R"({"stream":true})"), endpoint);
    auto cut = readAll(*limited);
    EXPECT_EQ(transportCode(cut.error), UC::TransportErrorCode::timedOut);
    EXPECT_LT(cut.lines.size(), lines.size());
}

TEST_P(UpstreamClientTest, CancelStopsTheTransfer) {
    FakeReply endless = FakeReply::eventStream({"data: 1"});
    endless.ending = FakeReply::Ending::hang;
    fake.enqueue(endless);
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto first = readAndWait(*stream);
    EXPECT_EQ(first.lines, std::vector<std::string>{"data: 1\n"});

    auto promise = std::make_shared<std::promise<UC::LineStream::Chunk>>();
    auto pending = promise->get_future();
    stream->read([promise](UC::LineStream::Chunk chunk) { promise->set_value(std::move(chunk)); });
    stream->cancel();
    ASSERT_EQ(pending.wait_for(answerWait), std::future_status::ready);
    auto end = pending.get();
    EXPECT_TRUE(end.finished);
    EXPECT_TRUE(end.lines.empty());
    EXPECT_EQ(transportCode(end.error), UC::TransportErrorCode::cancelled);
    EXPECT_TRUE(fake.waitForAbandonedReplies(1, answerWait));

    fake.enqueue(FakeReply::silent());
    auto promiseBuffered = std::make_shared<std::promise<UC::ForwardResult>>();
    auto buffered = promiseBuffered->get_future();
    auto exchange = startForward(chatRequest(), endpointFor(fake), [promiseBuffered](UC::ForwardResult result) {
        promiseBuffered->set_value(std::move(result));
    });
    ASSERT_TRUE(fake.waitForRequests(2, answerWait));
    exchange.reset();  // dropping the handle cancels too
    ASSERT_EQ(buffered.wait_for(answerWait), std::future_status::ready);
    EXPECT_EQ(transportCode(buffered.get().error), UC::TransportErrorCode::cancelled);
    EXPECT_TRUE(fake.waitForAbandonedReplies(2, answerWait));
}

TEST_P(UpstreamClientTest, SlowReaderPausesTheTransferWithoutTimingOut) {
    const int lineCount = 30'000;
    std::vector<std::string> lines;
    for (int index = 0; index < lineCount; ++index) {
        lines.push_back("data: " + std::to_string(index) + " " + std::string(90, 'p'));
    }
    FakeReply reply = FakeReply::eventStream({});
    reply.streamed = true;
    std::string part;
    for (const auto& line : lines) {
        part += line + "\n\n";
        if (part.size() > 60'000) reply.parts.push_back(std::exchange(part, {}));
    }
    reply.parts.push_back(part);
    fake.enqueue(reply);

    auto endpoint = endpointFor(fake);
    endpoint.requestTimeoutSeconds = 0.3;
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpoint);
    // Longer than the idle time-out, while the client reads nothing.
    std::this_thread::sleep_for(1200ms);

    auto first = readAndWait(*stream);
    std::size_t waitingBytes = 0;
    for (const auto& line : first.lines) waitingBytes += line.size();
    const std::size_t oneDelivery = CURL_MAX_WRITE_SIZE;
    EXPECT_LE(waitingBytes, UC::maxPendingLineBytes + oneDelivery);
    EXPECT_LT(first.lines.size(), static_cast<std::size_t>(lineCount));

    auto rest = readAll(*stream);
    EXPECT_FALSE(rest.error);
    std::vector<std::string> all = first.lines;
    all.insert(all.end(), rest.lines.begin(), rest.lines.end());
    ASSERT_EQ(all.size(), lines.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        ASSERT_EQ(all[index], lines[index] + "\n") << index;
    }
}

TEST_P(UpstreamClientTest, RefusedConnectionIsUnreachable) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(listener);  // nobody listens on this port now

    auto endpoint = endpointFor(fake);
    endpoint.baseURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
    auto result = forwardAndWait(chatRequest(), endpoint);
    EXPECT_EQ(transportCode(result.error), UC::TransportErrorCode::cannotConnectToHost);
}

// Accepts one connection, reads the request head and answers with `reply`.
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto count = ::read(peer, buffer, sizeof buffer);
                if (count <= 0) break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            [[maybe_unused]] auto written = ::write(peer, reply_.data(), reply_.size());
            ::shutdown(peer, SHUT_WR);
            std::this_thread::sleep_for(100ms);
            ::close(peer);
        });
    }
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

private:
    std::string reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_P(UpstreamClientTest, ACompressedAnswerIsRefusedNeverPassedOnAsPlain) {
    struct Case {
        int status;
        const char* encoding;
        bool refused;
    };
    const Case cases[] = {
        {200, "gzip", true}, {200, "GZIP", true}, {200, "br", true}, {500, "gzip", true},
        {200, "identity, gzip", true}, {200, "identity", false}, {200, " ", false},
    };
    // The bytes of a gzip stream; what matters is the header naming them.
    const std::string compressed("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00", 14);
    for (const auto& c : cases) {
        auto reply = FakeReply::text(c.status, compressed, "application/json");
        reply.headers.emplace_back("Content-Encoding", c.encoding);
        fake.enqueue(reply);
        auto result = forwardAndWait(chatRequest(), endpointFor(fake));
        if (c.refused) {
            auto error = errorAs<UC::UpstreamError>(result.error);
            ASSERT_TRUE(error) << c.encoding;
            EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::invalidResponse) << c.encoding;
            EXPECT_FALSE(result.response) << c.encoding;
        } else {
            ASSERT_TRUE(result.response) << c.encoding;
            EXPECT_EQ(result.response->body, compressed);
        }

        // The streamed road: no line of a compressed stream is handed on.
        auto streamedReply = FakeReply::eventStream({"data: {\"id\":1}", "data: [DONE]"});
        streamedReply.status = c.status;
        streamedReply.headers.emplace_back("Content-Encoding", c.encoding);
        fake.enqueue(streamedReply);
        auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
        auto streamed = readAll(*stream);
        if (c.refused) {
            auto error = errorAs<UC::UpstreamError>(streamed.error);
            ASSERT_TRUE(error) << c.encoding;
            EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::invalidResponse) << c.encoding;
            EXPECT_TRUE(streamed.lines.empty()) << c.encoding;
        } else if (c.status == 200) {
            EXPECT_FALSE(streamed.error) << c.encoding;
            EXPECT_FALSE(streamed.lines.empty()) << c.encoding;
        }
    }
}

TEST(UpstreamClientGarbage, NonHTTPAnswerIsInvalidResponse) {
    testing::TempHome home;
    RawServer server("SSH-2.0-OpenSSH_9.2\r\nnot http at all\r\n\r\n");
    UpstreamEndpoint endpoint;
    endpoint.baseURL = server.baseURL();
    auto result = forwardAndWait(chatRequest(), endpoint);
    auto error = errorAs<UC::UpstreamError>(result.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::invalidResponse);
}

// A header line folded onto the next line is no longer HTTP: read as it came, a folded
// "Content-Encoding" would let a compressed answer through as plain bytes.
TEST(UpstreamClientGarbage, AFoldedHeaderLineIsAnInvalidResponse) {
    testing::TempHome home;
    const std::string compressed("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00", 14);
    const char* folds[] = {"Content-Encoding:\r\n gzip", "Content-Encoding: identity,\r\n\tgzip", "X-Note: a\r\n b"};
    for (const char* fold : folds) {
        for (const bool streaming : {false, true}) {
            SCOPED_TRACE(std::string(fold) + (streaming ? " streamed" : " buffered"));
            RawServer server("HTTP/1.1 200 OK\r\nContent-Type: " +
                             std::string(streaming ? "text/event-stream" : "application/json") + "\r\n" + fold +
                             "\r\nContent-Length: " + std::to_string(compressed.size()) + "\r\n\r\n" + compressed);
            UpstreamEndpoint endpoint;
            endpoint.baseURL = server.baseURL();
            std::exception_ptr failure;
            if (streaming) {
                auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpoint);
                auto streamed = readAll(*stream);
                EXPECT_TRUE(streamed.lines.empty());
                failure = streamed.error;
            } else {
                auto result = forwardAndWait(chatRequest(), endpoint);
                EXPECT_FALSE(result.response);
                failure = result.error;
            }
            auto error = errorAs<UC::UpstreamError>(failure);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), UC::UpstreamError::Kind::invalidResponse);
        }
    }
}

TEST_P(UpstreamClientTest, LoopbackTargetsBypassConfiguredProxies) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        home.setEnv(name, "http://127.0.0.1:9");
    }
    home.setEnv("no_proxy", std::nullopt);
    home.setEnv("NO_PROXY", std::nullopt);
    fake.enqueue(FakeReply::json(200, "{}"));
    auto result = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(fake.requests().size(), 1u);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
ProxyConfiguration configuration(UpstreamProvider provider, std::string baseURL, std::optional<double> timeout) {
    return ProxyConfiguration(ProxyConfigurationSettings{.host = "127.0.0.1",
                                                         .upstreamProvider = provider,
                                                         .upstreamAPIBaseURL = std::move(baseURL),
                                                         .upstreamAPIKey = "k",
                                                         .upstreamRequestTimeout = timeout});
}
#pragma GCC diagnostic pop

TEST(UpstreamClientEndpoint, CloudHasATotalLimitLocalHasNone) {
    testing::TempHome home;
    auto cloud = UC::endpoint(configuration(UpstreamProvider::openAI, "https://api.openai.com/v1", std::nullopt));
    EXPECT_FALSE(cloud.isLocal);
    EXPECT_EQ(cloud.requestTimeoutSeconds, 30);
    EXPECT_EQ(cloud.totalTimeoutSeconds, UC::cloudTotalTimeoutSeconds);
    EXPECT_EQ(cloud.apiKey, "k");
    EXPECT_EQ(cloud.baseURL, "https://api.openai.com/v1");

    auto configured = UC::endpoint(configuration(UpstreamProvider::openAI, "https://api.openai.com/v1", 900));
    EXPECT_EQ(configured.requestTimeoutSeconds, 900);
    EXPECT_EQ(configured.totalTimeoutSeconds, 900);

    auto loopback = UC::endpoint(configuration(UpstreamProvider::openAI, "http://127.0.0.1:8000/v1", std::nullopt));
    EXPECT_TRUE(loopback.isLocal);
    EXPECT_EQ(loopback.requestTimeoutSeconds, 1800);
    EXPECT_FALSE(loopback.totalTimeoutSeconds);

    auto ollama = UC::endpoint(configuration(UpstreamProvider::ollama, "http://gpu-box:11434/v1", std::nullopt));
    EXPECT_TRUE(ollama.isLocal);
    EXPECT_FALSE(ollama.totalTimeoutSeconds);
}

TEST(UpstreamClientOnALoop, ALoopThatStopsWithTransfersInFlightLeavesTheirHandlesSafe) {
    testing::TempHome home;
    FakeUpstream fake;
    FakeReply endless = FakeReply::eventStream({"data: 1"});
    endless.ending = FakeReply::Ending::hang;
    fake.enqueue(endless);
    fake.enqueue(FakeReply::silent());
    auto loop = std::make_unique<LoopThread>();
    activeLoop = loop.get();
    auto stream = startStreaming(chatRequest(R"({"stream":true})"), endpointFor(fake));
    auto exchange = startForward(chatRequest(), endpointFor(fake), [](UC::ForwardResult) {});
    activeLoop = nullptr;
    ASSERT_TRUE(fake.waitForRequests(2, answerWait));
    auto first = readAndWait(*stream);
    EXPECT_EQ(first.lines, std::vector<std::string>{"data: 1\n"});

    loop->stop();
    // The loop is gone: reading, cancelling and dropping the handles neither crash nor call back.
    bool called = false;
    stream->read([&called](UC::LineStream::Chunk) { called = true; });
    stream->cancel();
    exchange.reset();
    stream.reset();
    loop.reset();
    EXPECT_FALSE(called);
    // The pool still serves exchanges started elsewhere.
    fake.enqueue(FakeReply::json(200, R"({"ok":true})"));
    auto after = forwardAndWait(chatRequest(), endpointFor(fake));
    ASSERT_TRUE(after.response);
    EXPECT_EQ(after.response->statusCode, 200);
}

}  // namespace
}  // namespace corvane
