#include "core/engine/proxy_server.hpp"
#include "core/engine/relay_support.hpp"
#include "core/upstream/transfer_pool.hpp"
#include "support/child_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace corvane;
using namespace corvane::testing;

ProxyConfiguration plainConfig(const std::string& host = "127.0.0.1") {
    ProxyConfigurationSettings settings{.host = host, .port = 0, .upstreamProvider = UpstreamProvider::openAI};
    settings.upstreamAPIBaseURL = "http://127.0.0.1:9/v1";
    return ProxyConfiguration(settings);
}

TEST(ProxyServer, StartsOnAnEphemeralPortAndStops) {
    TempHome home;
    ProxyServer server(2);
    auto port = server.start(plainConfig());
    EXPECT_NE(port, 0);
    RawConnection client(port);
    client.send(httpRequest("GET", "/v1/models", {{"Host", "127.0.0.1:" + std::to_string(port)}}));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    try {
        server.start(plainConfig());
        FAIL() << "a second start succeeded";
    } catch (const ProxyEngineError& error) {
        EXPECT_STREQ(error.what(), "Proxy is already running.");
    }
    server.stop();
    EXPECT_TRUE(client.waitClosed());
    try {
        server.stop();
        FAIL() << "a second stop succeeded";
    } catch (const ProxyEngineError& error) {
        EXPECT_STREQ(error.what(), "Proxy is not running.");
    }
}

TEST(ProxyServer, RefusesHostsThatAreNotLoopback) {
    TempHome home;
    for (std::string host : {"0.0.0.0", "192.168.1.2", "example.com"}) {
        ProxyServer server(1);
        try {
            server.start(plainConfig(host));
            FAIL() << host;
        } catch (const ProxyEngineError& error) {
            EXPECT_EQ(std::string(error.what()), "Bind failed: Refusing to bind non-loopback host: " + host);
        }
    }
    for (std::string host : {"127.0.0.1", "localhost", "::1", "127.5.6.7"}) {
        ProxyServer server(1);
        try {
            EXPECT_NE(server.start(plainConfig(host)), 0) << host;
        } catch (const ProxyEngineError& error) {
            // ::1 may be missing on a host without IPv6; the refusal text must not be the loopback one.
            EXPECT_EQ(std::string(error.what()).find("Refusing"), std::string::npos) << host;
        }
    }
}

TEST(ProxyServer, TwoConcurrentStartsNeverBothBind) {
    TempHome home;
    for (int round = 0; round < 20; ++round) {
        ProxyServer server(1);
        std::atomic<int> started{0};
        std::atomic<int> refused{0};
        auto attempt = [&] {
            try {
                server.start(plainConfig());
                ++started;
            } catch (const ProxyEngineError&) {
                ++refused;
            }
        };
        std::thread first(attempt);
        std::thread second(attempt);
        first.join();
        second.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 1);
    }
}

TEST(ProxyServer, DestroyingARunningServerClosesItsConnections) {
    TempHome home;
    std::optional<RawConnection> client;
    {
        ProxyServer server(2);
        auto port = server.start(plainConfig());
        client.emplace(port);
        client->send(httpRequest("GET", "/v1/models", {{"Host", "localhost:" + std::to_string(port)}}));
        ASSERT_TRUE(client->readResponse());
    }
    EXPECT_TRUE(client->waitClosed());
}

}  // namespace

namespace {

// An upstream that takes requests and never answers, ignoring cancellation: the exchange
// outlives the stop's grace period.
class DeafExchange : public UpstreamClient::Exchange {
public:
    void cancel() override {}
};

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
    return ids;
}

// The threads listed now that were not listed in `before`. The kernel wakes join() before it
// takes the thread off the list, so a thread that is ending gets up to 2 s to leave it.
std::set<std::string> threadsAddedSince(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (int i = 0; i < 200; ++i) {
        added.clear();
        for (const auto& id : threadIds())
            if (!before.contains(id)) added.insert(id);
        if (added.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return added;
}

TEST(ProxyServer, ADestroyedServerLeavesNoThreadBehindEvenWhenAnExchangeWouldNotEnd) {
#if defined(__SANITIZE_ADDRESS__)
    // The deaf exchange never runs its handler (real ones always do, cancelled or not), so the
    // relay frames that handler owns stay a cycle the leak checker reports.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    TempHome home;
    {
        // The upstream client's own threads start with the first server and stay.
        ProxyServer warmUp(2);
        warmUp.start(plainConfig());
    }
    // Ids, not a count: a warm-up thread still leaving the list must not hide a new one.
    const auto before = threadIds();
    std::mutex heldMutex;
    std::vector<std::function<void(UpstreamClient::ForwardResult)>> held;
    {
        ProxyServer server(2);
        UpstreamTransport deaf = UpstreamTransport::client();
        deaf.forward = [&](UpstreamRequest, const UpstreamEndpoint&, std::function<void(UpstreamClient::ForwardResult)> done) {
            std::lock_guard lock(heldMutex);
            held.push_back(std::move(done));
            return std::unique_ptr<UpstreamClient::Exchange>(std::make_unique<DeafExchange>());
        };
        server.setUpstreamTransport(deaf);
        auto port = server.start(plainConfig());
        RawConnection client(port);
        client.send(httpRequest("POST", "/v1/chat/completions",
                                {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
                                R"({"model":"m","messages":[]})"));
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(heldMutex);
                if (!held.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(heldMutex);
        ASSERT_EQ(held.size(), 1u);
    }
    EXPECT_EQ(threadsAddedSince(before), std::set<std::string>{});
    held.clear();
}


// Under a limit on its user's threads that leaves it `spare` beyond what the process has, a start
// that cannot make every thread it needs fails with the reason and leaves no thread of its own
// behind; the same server starts once threads are to be had. One user per case, as the cases
// run side by side and the limit counts every thread of the user.
class ProxyServerThreadLimit : public ::testing::TestWithParam<int> {};

TEST_P(ProxyServerThreadLimit, AStartWithoutTheThreadsItNeedsFailsAndLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs a user of its own";
    TempHome home;
    const uid_t user = 65520 + static_cast<uid_t>(GetParam());
    const auto status = runInChildWithin(std::chrono::seconds(30), [&] {
        if (::setgid(user) != 0 || ::setuid(user) != 0) return 90;
        // The upstream client's threads start with the first server and stay for the process.
        UpstreamClient::prepareTransfers();
        const auto before = threadIds();
        // Only the soft limit, which this user may raise again up to the hard one.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return 91;
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = before.size() + static_cast<rlim_t>(GetParam());
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 91;
        // Two threads of side work and four event loops.
        ProxyServer server(4);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                server.start(plainConfig());
                return 92;
            } catch (const ProxyEngineError& error) {
                if (error.kind() != ProxyEngineError::Kind::noThread ||
                    std::string(error.what()) != "Could not start a proxy thread: Resource temporarily unavailable") {
                    return 93;
                }
            }
            if (!threadsAddedSince(before).empty()) return 94;
        }
        limit.rlim_cur = hard;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 95;
        server.start(plainConfig());
        server.stop();
        return 0;
    });
    EXPECT_EQ(status, 0) << "none: the start never ended";
}

// No side work thread, one of two, no event loop, some of them.
INSTANTIATE_TEST_SUITE_P(SpareThreads, ProxyServerThreadLimit, ::testing::Values(0, 1, 2, 4));

}  // namespace
