// How a proxy ends with exchanges in flight: an exchange still waiting for its provider when
// the proxy cuts it is journalled and logged as cut, on every relay; one that already has its
// answer finishes, so that nothing the client lost is recorded as a complete answer.
#include "core/engine/proxy_server.hpp"
#include "core/platform/files.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"
#include "support/test_io_log.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <functional>
#include <thread>

namespace {

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

struct Road {
    const char* name;
    UpstreamProvider provider;
    std::string target;
    bool streamed;
    // The provider's first event of a stream that then hangs.
    std::string firstEvent;
};

std::vector<Road> roads() {
    const std::string chatBody = chatChunkLine("gpt-5-mini", "one");
    const std::string anthropicStart =
        R"(event: message_start)" "\n"
        R"(data: {"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"deepseek-chat","content":[],"usage":{"input_tokens":9,"output_tokens":0}}})";
    return {
        {"chat buffered", UpstreamProvider::openAI, "/v1/chat/completions", false, ""},
        {"chat streamed", UpstreamProvider::openAI, "/v1/chat/completions", true, chatBody},
        {"messages translated buffered", UpstreamProvider::openAI, "/v1/messages", false, ""},
        {"messages translated streamed", UpstreamProvider::openAI, "/v1/messages", true, chatBody},
        {"messages passthrough buffered", UpstreamProvider::deepSeek, "/v1/messages", false, ""},
        {"messages passthrough streamed", UpstreamProvider::deepSeek, "/v1/messages", true, anthropicStart},
    };
}

// One proxy in a home of its own, in front of the shared fake provider.
struct ProxyCase {
    explicit ProxyCase(FakeUpstream& upstream, UpstreamProvider provider) {
        ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
        settings.upstreamAPIBaseURL = upstream.baseURL();
        settings.upstreamAPIKey = "sk-provider";
        settings.preferredAnthropicUpstreamModel = provider == UpstreamProvider::deepSeek ? "deepseek-chat" : "gpt-5-mini";
        settings.sessionStats = stats;
        settings.inputOutputLoggerProvider = ProxyConfiguration::loggerProviderReturning(log.recorder);
        port = server.start(ProxyConfiguration(settings));
    }

    std::string request(const std::string& target, bool streamed) const {
        const std::string body = std::string(R"({"model":"gpt-5-mini","max_tokens":50,)") +
                                 (streamed ? R"("stream":true,)" : "") +
                                 R"("messages":[{"role":"user","content":"count"}]})";
        return httpRequest("POST", target,
                           {{"Host", "127.0.0.1:" + std::to_string(port)},
                            {"Content-Type", "application/json"},
                            {"Anthropic-Version", "2023-06-01"}},
                           body);
    }

    std::vector<boost::json::object> journalRecords() {
        stats->waitForJournal();
        std::vector<boost::json::object> records;
        const auto text = corvane::testing::fileBytes(journal).value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            records.push_back(boost::json::parse(text.substr(start, end - start)).as_object().at("record").as_object());
            start = end + 1;
        }
        return records;
    }

    TempHome home;
    std::filesystem::path journal = home.dataDir() / "journal.jsonl";
    std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>(journal, "cli", "proxy-session");
    TestLog log{home.root() / "iolog"};
    ProxyServer server{2};
    std::uint16_t port = 0;
};

struct End {
    const char* name;
    std::function<void(ProxyServer&)> run;
};

std::vector<End> ends() {
    return {
        {"stop", [](ProxyServer& server) { server.stop(); }},
        {"drain limit passed", [](ProxyServer& server) { server.shutDown(std::chrono::milliseconds(200)); }},
        {"drain cut short", [](ProxyServer& server) {
             std::thread second([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 server.endNow();
             });
             server.shutDown(std::chrono::seconds(30));
             second.join();
         }},
    };
}

TEST(ProxyShutdown, AnExchangeStillWaitingForItsProviderIsRecordedAsCut) {
    FakeUpstream upstream{2};
    for (const auto& end : ends()) {
        for (const auto& road : roads()) {
            SCOPED_TRACE(std::string(end.name) + ", " + road.name);
            FakeReply hanging;
            if (road.streamed) {
                hanging = FakeReply::eventStream({road.firstEvent});
                hanging.ending = FakeReply::Ending::hang;
            } else {
                hanging.neverAnswer = true;
            }
            upstream.clearRequests();
            upstream.enqueue(hanging);
            ProxyCase proxy(upstream, road.provider);
            RawConnection client(proxy.port);
            client.send(proxy.request(road.target, road.streamed));
            ASSERT_TRUE(upstream.waitForRequests(1, 10s));
            // A stream's head and first event are out before the cut.
            if (road.streamed) {
                ASSERT_TRUE(client.dataArrives(10s));
            }

            end.run(proxy.server);

            EXPECT_TRUE(client.waitClosed());
            const auto records = proxy.journalRecords();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].at("streamOutcome"), "interrupted");
            EXPECT_EQ(records[0].at("wasStreaming").as_bool(), road.streamed);
            EXPECT_FALSE(records[0].contains("upstreamFailure"));
            const auto logged = proxy.log.records();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].streamOutcome, "interrupted");
            EXPECT_EQ(logged[0].wasStreaming, road.streamed);
            // A status went out only with a stream's head.
            EXPECT_EQ(logged[0].statusCode, road.streamed ? std::optional<std::int64_t>(200) : std::nullopt);
        }
    }
}

// The answer is in and the exchange is writing its journal line when the proxy stops: the
// client still gets the whole answer, and the line says what the client got.
TEST(ProxyShutdown, AnExchangeThatHasItsAnswerFinishesThroughAStop) {
    FakeUpstream upstream{2};
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "buffered");
        ProxyCase proxy(upstream, UpstreamProvider::openAI);
        RawConnection client(proxy.port);
        std::thread stopping;
        {
            // The journal line waits for this lock; the log line before it shows the answer is in.
            files::createPrivateDirectories(proxy.journal.parent_path());
            files::FileLock hold(SessionReportStore::lockURL(proxy.journal));
            client.send(proxy.request("/v1/chat/completions", streamed));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (proxy.log.records().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(proxy.log.records().size(), 1u);
            stopping = std::thread([&] { proxy.server.stop(); });
            // The stop reaches the connections while the line still waits.
            std::this_thread::sleep_for(300ms);
        }
        stopping.join();
        const auto answer = client.readResponse();
        ASSERT_TRUE(answer) << "the answer was cut";
        EXPECT_EQ(answer->status, 200);
        if (streamed) {
            EXPECT_NE(answer->body.find("data: [DONE]"), std::string::npos) << answer->body;
        }
        const auto records = proxy.journalRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].contains("streamOutcome"), streamed);
    }
}

}  // namespace
