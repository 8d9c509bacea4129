// Clients that hold on: idle and slow connections, the connection cap, Expect: 100-continue
// and an upstream socket that cannot be made, on the real server over loopback.
#include "core/engine/http_connection.hpp"
#include "core/engine/proxy_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

namespace {

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only against a hang: far longer than the short limits below and than any pause of a client,
// far shorter than the limits left long. A connection closed within it was closed by a short
// limit, and what the connection was doing says which one.
constexpr auto hangGuard = 20s;
static_assert(ConnectionLimits::defaultBody > 2 * hangGuard);

// The server closed the connection within the hang guard, and not before `limit` from `since`.
::testing::AssertionResult closedNotBefore(RawConnection& connection, Clock::time_point since,
                                           std::chrono::milliseconds limit) {
    if (!connection.waitClosed(hangGuard)) return ::testing::AssertionFailure() << "still open after the hang guard";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    if (after < limit) return ::testing::AssertionFailure() << "closed after " << after.count() << " ms";
    return ::testing::AssertionSuccess();
}

class ConnectionLimitsTest : public ::testing::Test {
protected:
    std::uint16_t start(ConnectionLimits limits = shortLimits()) {
        ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::openAI};
        settings.upstreamAPIBaseURL = upstream.baseURL();
        settings.upstreamAPIKey = "sk-provider";
        settings.maxRequestBodyBytes = 4 * 1024 * 1024;
        server.setConnectionLimits(limits);
        port = server.start(ProxyConfiguration(settings));
        return port;
    }

    static ConnectionLimits shortLimits() {
        ConnectionLimits limits;
        limits.idle = 400ms;
        limits.head = 400ms;
        limits.bodyStall = 400ms;
        return limits;
    }

    std::vector<std::pair<std::string, std::string>> fields() const {
        return {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}};
    }
    std::string chat() const {
        return httpRequest("POST", "/v1/chat/completions", fields(), R"({"model":"m","messages":[]})");
    }

    TempHome home;
    FakeUpstream upstream{2};
    ProxyServer server{2};
    std::uint16_t port = 0;
};

TEST_F(ConnectionLimitsTest, IdleConnectionsCloseAfterTheIdleLimit) {
    const auto limit = shortLimits().idle;
    start();
    const auto connected = Clock::now();
    RawConnection silent(port);
    RawConnection kept(port);
    const auto asked = Clock::now();
    kept.send(httpRequest("GET", "/v1/models", fields()));
    ASSERT_TRUE(kept.readResponse());
    // Closed, and not before the limit.
    EXPECT_TRUE(closedNotBefore(silent, connected, limit));
    EXPECT_TRUE(closedNotBefore(kept, asked, limit));
    // A connection that keeps asking, each time well within the limit, stays open far past it.
    RawConnection busy(port);
    const auto opened = Clock::now();
    for (int i = 0; Clock::now() - opened < 3 * limit; ++i) {
        std::this_thread::sleep_for(limit / 10);
        ASSERT_TRUE(busy.send(httpRequest("GET", "/v1/models", fields()))) << i;
        auto reply = busy.readResponse(hangGuard);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
    }
}

TEST_F(ConnectionLimitsTest, SlowHeadsAndStalledBodiesAreClosed) {
    const auto limits = shortLimits();
    start();
    // One byte every 100 ms: the head would take eight seconds, twenty times its limit, counted
    // from its first byte. Cut while it was still coming, and not before the limit.
    RawConnection dripping(port);
    const std::string head = httpRequest("GET", "/v1/models", fields());
    ASSERT_GE(100ms * (head.size() - 2), 20 * limits.head);
    const auto began = Clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < head.size() - 2 && !closed; ++i) {
        dripping.send(head.substr(i, 1));
        closed = dripping.waitClosed(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - began, limits.head);

    RawConnection stalled(port);
    auto partial = httpRequest("POST", "/v1/chat/completions", fields(), std::string(100, ' '));
    const auto sent = Clock::now();
    stalled.send(partial.substr(0, partial.size() - 90));
    EXPECT_TRUE(closedNotBefore(stalled, sent, limits.bodyStall));
    EXPECT_TRUE(upstream.requests().empty());
}

// A large body is read once much of it is queued, not piece by piece: bytes that keep coming
// still count as progress, and a body that stops is still closed.
TEST_F(ConnectionLimitsTest, LargeBodiesThatKeepMovingAreReadAndStalledOnesClosed) {
    start();
    const std::string body = R"({"model":"m","messages":[],"pad":")" + std::string(300 * 1024, 'x') + "\"}";
    const auto request = httpRequest("POST", "/v1/chat/completions", fields(), body);
    const std::size_t firstPart = request.size() - 200 * 1024;

    // The rest in 5 KB pieces every 40 ms, a tenth of the stall limit: 1.6 s in all, far past it.
    RawConnection moving(port);
    ASSERT_TRUE(moving.send(request.substr(0, firstPart)));
    for (std::size_t at = firstPart; at < request.size(); at += 5 * 1024) {
        std::this_thread::sleep_for(40ms);
        ASSERT_TRUE(moving.send(request.substr(at, 5 * 1024))) << at;
    }
    auto answer = moving.readResponse(hangGuard);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(boost::json::parse(upstream.requests().front().body).at("pad").as_string().size(), 300u * 1024);

    RawConnection stalled(port);
    const auto sent = Clock::now();
    ASSERT_TRUE(stalled.send(request.substr(0, firstPart)));
    EXPECT_TRUE(closedNotBefore(stalled, sent, shortLimits().bodyStall));
    EXPECT_EQ(upstream.requests().size(), 1u);
}

// The stall limit counts the body bytes read, whatever the framing: a body that keeps moving in
// pieces each far below the limit is read to its end, one that only drags out a chunk header is not.
TEST_F(ConnectionLimitsTest, ABodyThatKeepsMovingIsReadWhateverItsFraming) {
    const auto stall = shortLimits().bodyStall;
    start();
    // Long enough that, a piece every tenth of the stall limit, the whole takes over twice the limit.
    const std::string body = R"({"model":"m","messages":[],"pad":")" + std::string(32, 'x') + "\"}";
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\n";
    const auto chunked = [&](std::size_t size) {
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += size) {
            const auto piece = body.substr(at, size);
            out += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t piece;  // sent this many bytes at a time, a tenth of the stall limit apart
        bool answered;
    };
    const Case cases[] = {
        {"chunks of 3 bytes, one at a time", "Transfer-Encoding: chunked\r\n\r\n" + chunked(3), 8, true},
        {"chunks of 1 byte, three at a time", "Transfer-Encoding: chunked\r\n\r\n" + chunked(1), 3 * 6, true},
        {"a length, 3 bytes at a time", "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 3, true},
        // Bytes that are no body for twenty times the stall limit.
        {"a chunk header that never ends", "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(400, 'x'), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        const std::string request = head + c.bytes;
        const std::size_t headSize = request.find("\r\n\r\n") + 4;
        const auto began = Clock::now();
        ASSERT_TRUE(client.send(request.substr(0, headSize)));
        bool closed = false;
        for (std::size_t at = headSize; at < request.size() && !closed; at += c.piece) {
            client.send(request.substr(at, c.piece));
            closed = client.waitClosed(stall / 10);
        }
        if (c.answered) {
            // Each piece came well within the stall limit; the whole took longer than it.
            EXPECT_GT(Clock::now() - began, stall);
            auto answer = client.readResponse(hangGuard);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200);
        } else {
            // Cut while the header was still coming, and not before the limit.
            EXPECT_TRUE(closed);
            EXPECT_GE(Clock::now() - began, stall);
        }
    }
    EXPECT_EQ(upstream.requests().size(), 3u);
}

TEST_F(ConnectionLimitsTest, AnAnswerSlowerThanEveryLimitIsNotCut) {
    auto limits = shortLimits();
    limits.body = 1s;
    start(limits);
    auto reply = FakeReply::json(200, chatCompletionBody("m", "late"));
    reply.delayBeforeHead = 1500ms;
    upstream.enqueue(reply);
    RawConnection client(port);
    client.send(chat());
    auto answer = client.readResponse(hangGuard);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("late"), std::string::npos);
}

TEST_F(ConnectionLimitsTest, ExpectContinueIsAnsweredBeforeTheBody) {
    start();
    const std::string body = R"({"model":"m","messages":[],"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    auto request = httpRequest("POST", "/v1/chat/completions", fields(), body);
    auto headEnd = request.find("\r\n\r\n");
    RawConnection client(port);
    client.send(request.substr(0, headEnd) + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.readAtLeast(25, 5s), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(body);
    auto answer = client.readResponse(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_GT(upstream.requests().front().body.size(), 2u * 1024 * 1024);

    // A declared body over the limit gets its 413 at once, without an interim answer.
    RawConnection tooLarge(port);
    tooLarge.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n");
    auto refused = tooLarge.readResponse(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
}

TEST_F(ConnectionLimitsTest, AtTheCapWaitingConnectionsMakeRoomAndBusyOnesHoldIt) {
    auto limits = shortLimits();
    limits.idle = 60s;
    limits.maxConnections = 4;
    start(limits);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
        idle.back()->send(httpRequest("GET", "/v1/models", fields()));
        ASSERT_TRUE(idle.back()->readResponse());
    }
    // Full of connections that only wait, each for a minute: a new client is served long before
    // any of them would leave.
    RawConnection fresh(port);
    fresh.send(httpRequest("GET", "/v1/models", fields()));
    auto served = fresh.readResponse(hangGuard);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    std::size_t reclaimed = 0;
    for (auto& connection : idle) reclaimed += connection->waitClosed(500ms) ? 1 : 0;
    EXPECT_GE(reclaimed, 1u);
}

// A refused connection lingers so that its client can read the refusal; at the cap it makes
// room like a connection that only waits, rather than holding its slot for the whole linger.
TEST_F(ConnectionLimitsTest, RefusedConnectionsLingeringAtTheCapMakeRoom) {
    auto limits = shortLimits();
    limits.maxConnections = 4;
    start(limits);
    // Heads for another host that promise a body never sent: each is refused and lingers.
    std::vector<std::unique_ptr<RawConnection>> refused;
    for (int i = 0; i < 4; ++i) {
        refused.push_back(std::make_unique<RawConnection>(port));
        refused.back()->send("POST /v1/chat/completions HTTP/1.1\r\nHost: evil.example:80\r\n"
                             "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
    }
    for (auto& connection : refused) {
        auto answer = connection->readResponse(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
    }
    const auto refusedAt = Clock::now();
    RawConnection legitimate(port);
    legitimate.send(httpRequest("GET", "/v1/models", fields()));
    auto answer = legitimate.readResponse(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(Clock::now() - refusedAt, HttpConnection::lingerTimeout);
}

TEST_F(ConnectionLimitsTest, BusyConnectionsHoldTheCap) {
    auto limits = shortLimits();
    limits.maxConnections = 2;
    start(limits);
    for (int i = 0; i < 2; ++i) {
        auto slow = FakeReply::json(200, chatCompletionBody("m", "slow"));
        slow.delayBeforeHead = 800ms;
        upstream.enqueue(slow);
    }
    RawConnection first(port), second(port);
    first.send(chat());
    second.send(chat());
    ASSERT_TRUE(upstream.waitForRequests(2, 2s));
    RawConnection third(port);
    third.send(httpRequest("GET", "/v1/models", fields()));
    auto answer = third.readResponse(hangGuard);
    ASSERT_TRUE(answer);
    // Only once one of the answers in progress ended: its bytes were here before.
    EXPECT_TRUE(first.dataArrives(10ms) || second.dataArrives(10ms));
    EXPECT_TRUE(first.readResponse());
    EXPECT_TRUE(second.readResponse());
}

// The proxy in a child process whose open-file limit leaves room for few connections.
class ProxyWithFewDescriptors {
public:
    ProxyWithFewDescriptors(const ProxyConfigurationSettings& settings, const ConnectionLimits& limits,
                            rlim_t openFileLimit) {
        int ports[2];
        if (::pipe(ports) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ports[0]);
            const rlimit lowered{openFileLimit, openFileLimit};
            std::uint16_t port = 0;
            if (::setrlimit(RLIMIT_NOFILE, &lowered) == 0) {
                try {
                    static ProxyServer server{2};
                    server.setConnectionLimits(limits);
                    port = server.start(ProxyConfiguration(settings));
                } catch (...) {
                }
            }
            (void)!::write(ports[1], &port, sizeof port);
            for (;;) ::pause();
        }
        ::close(ports[1]);
        if (::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ports[0]);
    }
    ~ProxyWithFewDescriptors() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Slow clients fill every connection the open-file limit allows, each sending a body byte well
// within the stall limit: requests for another host are refused on their head alone, admitted
// ones end at the whole-body limit, and a legitimate request still gets through.
TEST_F(ConnectionLimitsTest, SlowClientsCannotHoldEveryConnection) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::openAI};
    settings.upstreamAPIBaseURL = upstream.baseURL();
    settings.upstreamAPIKey = "sk-provider";
    auto limits = shortLimits();
    limits.idle = 60s;
    limits.body = 1s;
    constexpr rlim_t openFileLimit = 160;
    ProxyWithFewDescriptors proxy(settings, limits, openFileLimit);
    ASSERT_NE(proxy.port(), 0);
    port = proxy.port();
    const auto slots = connectionCapFor(openFileLimit);

    const auto head = [&](bool hostile) {
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: " +
               (hostile ? std::string("evil.example:80") : "127.0.0.1:" + std::to_string(port)) +
               "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
    };
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (std::size_t i = 0; i < slots + 10; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->send(head(i % 2 == 0))) << i;
    }
    // A refused head is answered at once, before any body byte.
    auto refused = slow.front()->readResponse(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(boost::json::parse(refused->body).at("error").at("message"), "Host is not this loopback listener");
    EXPECT_EQ(refused->header("Connection"), "close");

    std::atomic<bool> done = false;
    std::thread dripping([&] {
        while (!done) {
            for (auto& connection : slow) connection->send("{");
            std::this_thread::sleep_for(200ms);
        }
    });
    RawConnection legitimate(port);
    legitimate.send(httpRequest("GET", "/v1/models", fields()));
    auto answer = legitimate.readResponse(hangGuard);
    // An admitted body that keeps moving still ends at the whole-body limit.
    EXPECT_TRUE(slow.at(1)->waitClosed(hangGuard));
    done = true;
    dripping.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(upstream.requests().empty());
}

// Fills the process's descriptors up to a lowered soft limit while alive.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 64);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() {
        for (int fd : held_) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    rlim_t limit() const {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    static int highestOpenDescriptor() {
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        return highest;
    }
    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(ConnectionLimitsTest, AnUpstreamSocketThatCannotBeMadeNamesTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own to check memory; with none left
    // it reports objects as invalid that are not.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    start();
    RawConnection client(port);
    client.send(httpRequest("GET", "/v1/models", fields()));
    ASSERT_TRUE(client.readResponse());
    std::optional<RawResponse> answer;
    std::string limit;
    {
        DescriptorExhaustion exhausted;
        limit = std::to_string(exhausted.limit());
        client.send(chat());
        answer = client.readResponse(5s);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    auto message = std::string(boost::json::parse(answer->body).at("error").at("message").as_string());
    EXPECT_NE(message.find("ran out of file descriptors"), std::string::npos) << message;
    EXPECT_NE(message.find("open-file limit is " + limit), std::string::npos) << message;
    EXPECT_EQ(message.find("Start its local server"), std::string::npos) << message;
    EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace
