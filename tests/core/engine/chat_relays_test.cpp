// The chat-completions relays through the real server against the fake provider.
#include "core/engine/proxy_server.hpp"
#include "core/format/json.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"
#include "core/platform/files.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"
#include "support/test_io_log.hpp"
#include "support/file_text.hpp"

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace corvane;
using namespace corvane::testing;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Counts newline bytes; a journal that does not exist yet counts as zero lines.
std::size_t countLines(const std::filesystem::path& file) {
    auto text = corvane::testing::fileBytes(file);
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// Each test owns a temporary home, a fake provider and a real ProxyServer; members are destroyed
// in reverse order, so the server goes before the fake upstream and the home.
class ChatRelays : public ::testing::Test {
protected:
    void SetUp() override {
        // Paths hang off the home, which is already built when SetUp runs.
        journal = home.dataDir() / "journal.jsonl";
        log = std::make_unique<TestLog>(home.root() / "iolog");
    }

    // Starts the proxy against the fake provider unless baseURL overrides it, with one allowed
    // model, the alias mapped to it, and session stats and the I/O log wired to this fixture's
    // journal and TestLog. Port 0 lets the server pick one; it is stored for chat.
    std::uint16_t start(std::optional<std::string> baseURL = std::nullopt) {
        ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::openAI};
        settings.upstreamAPIBaseURL = baseURL.value_or(upstream.baseURL());
        settings.upstreamAPIKey = "sk-provider";
        settings.masterKey = "local-key";
        settings.allowedModels = {"gpt-5-mini"};
        settings.preferredAnthropicUpstreamModel = "gpt-5-mini";
        // Kept in the fixture as well, so journalRecords can wait on the same stats object the
        // server writes through.
        settings.sessionStats = std::make_shared<SessionStats>(journal, "cli", "proxy-session");
        settings.inputOutputLoggerProvider = ProxyConfiguration::loggerProviderReturning(log->recorder);
        stats = settings.sessionStats;
        port = server.start(ProxyConfiguration(settings));
        return port;
    }

    std::string chat(const std::string& body, Fields extra = {}) {
        // The Host names this listener's port and the bearer token matches masterKey; extra
        // headers are appended after these defaults.
        Fields fields = {{"Host", "127.0.0.1:" + std::to_string(port)},
                         {"Authorization", "Bearer local-key"},
                         {"Content-Type", "application/json"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return httpRequest("POST", "/v1/chat/completions", fields, body);
    }

    // Failures are recorded after they are answered: wait for the expected count.
    std::vector<boost::json::object> journalRecords(std::size_t expected = 0) {
        // Polls for up to five seconds until the journal has the expected number of lines, then
        // waits on the stats. With the default of zero the polling is skipped and only
        // waitForJournal is relied on.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (countLines(journal) < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stats->waitForJournal();
        std::vector<boost::json::object> records;
        auto text = corvane::testing::fileBytes(journal).value_or("");
        std::size_t start = 0;
        // Each journal line is one JSON event; only its "record" object is kept, in file order.
        while (start < text.size()) {
            auto end = text.find('\n', start);
            auto event = boost::json::parse(text.substr(start, end - start)).as_object();
            records.push_back(event.at("record").as_object());
            start = end + 1;
        }
        return records;
    }

    TempHome home;
    FakeUpstream upstream;
    ProxyServer server{2};
    std::uint16_t port = 0;
    std::filesystem::path journal;
    std::unique_ptr<TestLog> log;
    std::shared_ptr<SessionStats> stats;
};

TEST_F(ChatRelays, BufferedAnswerIsRelayedWithProviderKeyAndRewrittenBody) {
    start();
    RawConnection client(port);
    // Besides the body, the client sends the attribution headers, a Proxy-Authorization, gzip and
    // a custom header, to see which reach the provider.
    client.send(chat(R"({"model":"corvane-active","max_tokens":50,"messages":[{"role":"user","content":"hi"}]})",
                     {{"X-Corvane-Client", "wayloft"},
                      {"X-Corvane-Session-ID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                      {"Proxy-Authorization", "Basic abc"},
                      {"Accept-Encoding", "gzip"},
                      {"X-Custom", "kept"}}));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(boost::json::parse(response->body).at("choices").at(0).at("message").at("content"),
              "Hello from the fake upstream.");

    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    // The local key is replaced by the provider key, exactly once, and the proxy's own headers are
    // not forwarded.
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-provider");
    EXPECT_EQ(seen[0].headerCount("Authorization"), 1u);
    for (auto name : {"X-Corvane-Client", "X-Corvane-Session-ID", "Proxy-Authorization"})
        EXPECT_FALSE(seen[0].header(name)) << name;
    // The client's "gzip" stays here: the answer is asked for uncompressed.
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen[0].header("X-Custom"), "kept");
    // The forwarded body has the alias replaced by gpt-5-mini and max_tokens 50 sent as
    // max_completion_tokens 50, as the provider is openAI.
    auto sent = boost::json::parse(seen[0].body).as_object();
    EXPECT_EQ(sent.at("model"), "gpt-5-mini");
    EXPECT_FALSE(sent.contains("max_tokens"));
    EXPECT_EQ(sent.at("max_completion_tokens").as_int64(), 50);

    auto records = journalRecords();
    ASSERT_EQ(records.size(), 1u);
    // The token counts 12 and 34 are those the fake provider's answer reports; requestedModel
    // keeps the alias the client asked for.
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 12);
    EXPECT_EQ(records[0].at("completionTokens").as_int64(), 34);
    EXPECT_EQ(records[0].at("requestedModel"), "corvane-active");
    auto logged = log->records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].statusCode, 200);
    // The log stores the client's original bytes, not the rewritten body.
    EXPECT_EQ(logged[0].input->text, R"({"model":"corvane-active","max_tokens":50,"messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(ChatRelays, LogThenRecordThenReply) {
    start();
    RawConnection client(port);
    {
        // The record step waits for the journal's lock.
        files::createPrivateDirectories(journal.parent_path());
        // While this lock is held the journal line cannot be written, so what has happened by then
        // shows the order: the log entry is there, the client has no reply bytes and the journal
        // is empty.
        files::FileLock hold(SessionReportStore::lockURL(journal));
        client.send(chat(R"({"model":"gpt-5-mini","messages":[]})"));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log->records().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log->records().size(), 1u);                              // logged first
        EXPECT_FALSE(client.dataArrives(std::chrono::milliseconds(300)));  // no reply before the journal line
        EXPECT_EQ(countLines(journal), 0u);
    }
    // Once the lock is released at the end of the block, the reply arrives and the journal holds
    // one line.
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(countLines(journal), 1u);
}

TEST_F(ChatRelays, UpstreamErrorsAreRelayedBuffered) {
    start();
    // Three failures are queued and each is used by one request, in order, over the same
    // connection.
    upstream.enqueue(FakeReply::json(429, R"({"error":{"message":"slow down","type":"rate_limit"}})"));
    auto redirect = FakeReply::text(302, "moved", "text/plain");
    redirect.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
    upstream.enqueue(redirect);
    upstream.enqueue(FakeReply::text(404, "<html>nope</html>", "text/html"));
    RawConnection client(port);
    client.send(chat(R"({"model":"gpt-5-mini"})"));
    auto limited = client.readResponse();
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->body, R"({"error":{"message":"slow down","type":"rate_limit"}})");

    client.send(chat(R"({"model":"gpt-5-mini"})"));
    auto moved = client.readResponse();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    // The redirect reaches the client without its Location header, and the provider saw only two
    // requests, so it was not followed.
    EXPECT_FALSE(moved->header("Location"));
    EXPECT_EQ(upstream.requests().size(), 2u);  // the redirect was not followed

    client.send(chat(R"({"model":"gpt-5-mini"})"));
    auto html = client.readResponse();
    ASSERT_TRUE(html);
    EXPECT_EQ(html->status, 404);
    EXPECT_EQ(html->header("Content-Type"), "text/html");
    EXPECT_EQ(html->body, "<html>nope</html>");

    // All three failures are recorded, each with the provider's status under upstreamFailure.
    auto records = journalRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("upstreamFailure").at("httpStatus").as_int64(), 429);
    EXPECT_EQ(records[1].at("upstreamFailure").at("httpStatus").as_int64(), 302);
}

TEST_F(ChatRelays, ACompressedAnswerIsAnUpstreamFailureNotBytesTheClientCannotRead) {
    start();
    // A gzip body marked with Content-Encoding: gzip; the proxy asked for identity, so it answers
    // 502 with a JSON error instead and passes no Content-Encoding on.
    auto compressed = FakeReply::text(200, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00", 14),
                                      "application/json");
    compressed.headers.emplace_back("Content-Encoding", "gzip");
    upstream.enqueue(compressed);
    RawConnection client(port);
    client.send(chat(R"({"model":"gpt-5-mini"})"));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    EXPECT_FALSE(response->header("Content-Encoding"));
    EXPECT_TRUE(boost::json::parse(response->body).at("error").is_object()) << response->body;
}

TEST_F(ChatRelays, UnreachableProviderIsAnsweredFirstRecordedAfterNeverLogged) {
    // The provider's base URL points at port 1 on loopback, so the request must fail; the longer
    // read timeout leaves room for the connection attempt.
    start("http://127.0.0.1:1/v1");
    RawConnection client(port);
    client.send(chat(R"({"model":"gpt-5-mini"})"));
    auto response = client.readResponse(std::chrono::seconds(30));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    EXPECT_EQ(response->header("X-Corvane-Server"), "1");
    auto error = boost::json::parse(response->body).at("error").as_object();
    EXPECT_EQ(error.at("type"), "server_error");
    EXPECT_FALSE(error.contains("code"));
    // The failure is recorded after the reply, so this waits for one line; nothing reaches the I/O
    // log.
    auto records = journalRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("upstreamFailure").at("kind"), "server_unreachable");
    EXPECT_TRUE(log->records().empty());
}

std::string streamBody() { return R"({"model":"gpt-5-mini","stream":true,"messages":[]})"; }

TEST_F(ChatRelays, StreamIsRelayedLineByLine) {
    start();
    // Three content events from the fake provider, five milliseconds apart.
    upstream.enqueue(FakeReply::eventStream(chatStreamLines("gpt-5-mini", {"a", "b", "c"}), std::chrono::milliseconds(5)));
    RawConnection client(port);
    client.send(chat(streamBody()));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(response->header("Cache-Control"), "no-cache");
    std::string expected;
    // Each event line is relayed followed by a blank line, so the client's body is the lines
    // joined with "\n\n".
    for (const auto& line : chatStreamLines("gpt-5-mini", {"a", "b", "c"})) expected += line + "\n\n";
    EXPECT_EQ(response->body, expected);
    auto sent = boost::json::parse(upstream.requests().at(0).body).as_object();
    // The proxy added include_usage and asked the provider for an event stream.
    EXPECT_EQ(sent.at("stream_options").at("include_usage"), true);
    EXPECT_EQ(upstream.requests().at(0).header("Accept"), "text/event-stream");
    auto records = journalRecords();
    ASSERT_EQ(records.size(), 1u);
    // The usage reported in the stream yields promptTokens 12, and the log keeps the relayed text
    // with the outcome.
    EXPECT_EQ(records[0].at("streamOutcome"), "completed");
    EXPECT_EQ(records[0].at("promptTokens").as_int64(), 12);
    auto logged = log->records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].output->text, expected);
    EXPECT_EQ(logged[0].streamOutcome, "completed");
}

TEST_F(ChatRelays, StreamEndings) {
    start();
    struct Case {
        std::string label;
        FakeReply reply;
        std::string lastEventCode;  // empty: no event of the proxy's own
        std::string outcome;
    };
    auto content = std::vector<std::string>{chatChunkLine("m", "one"), chatChunkLine("m", "two"),
                                            chatChunkLine("m", "three")};
    // Four endings after the head is sent: a reset after three lines, a stream that ends without a
    // done line, an error chunk followed by [DONE], and a reset after a chunk with finish reason
    // "stop".
    auto reset = FakeReply::eventStream(content);
    reset.ending = FakeReply::Ending::reset;
    auto truncated = FakeReply::eventStream(content);
    auto errorThenDone = FakeReply::eventStream(
        {content[0], R"(data: {"error":{"message":"model crashed","code":500}})", "data: [DONE]"});
    auto finishOnly = FakeReply::eventStream({content[0], chatChunkLine("m", "", std::string("stop"))});
    finishOnly.ending = FakeReply::Ending::reset;
    std::vector<Case> cases = {
        {"reset after three lines", reset, "upstream_stream_error", "upstream_error"},
        {"clean truncation", truncated, "stream_interrupted", "interrupted"},
        {"error chunk then done", errorThenDone, "", "upstream_error"},
        {"reset after the finish reason", finishOnly, "", "completed"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        upstream.enqueue(c.reply);
        RawConnection client(port);
        client.send(chat(streamBody()));
        auto response = client.readResponse();
        ASSERT_TRUE(response) << c.label;
        EXPECT_EQ(response->status, 200) << c.label;
        // The last "data: " event decides: when the proxy adds its own event, its JSON after the
        // six-character prefix has the case's code and type server_error; otherwise the last event
        // contains no server_error.
        auto lastData = response->body.rfind("data: ");
        auto last = response->body.substr(lastData);
        if (c.lastEventCode.empty()) {
            EXPECT_EQ(last.find("server_error"), std::string::npos) << c.label;
        } else {
            auto event = boost::json::parse(last.substr(6)).at("error").as_object();
            EXPECT_EQ(event.at("code").as_string(), c.lastEventCode) << c.label;
            EXPECT_EQ(event.at("type"), "server_error") << c.label;
        }
        // The journal grows by one record per case, so index picks this case's record;
        // upstreamFailure is present exactly when the outcome is upstream_error.
        auto records = journalRecords();
        ASSERT_EQ(records.size(), index + 1) << c.label;
        EXPECT_EQ(records[index].at("streamOutcome").as_string(), c.outcome) << c.label;
        EXPECT_EQ(records[index].contains("upstreamFailure"), c.outcome == "upstream_error") << c.label;
        ++index;
    }
    auto logged = log->records();
    ASSERT_EQ(logged.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(logged[i].streamOutcome, cases[i].outcome);
}

TEST_F(ChatRelays, EmptyStreamIs502AndStreamErrorsBeforeTheHeadKeepTheirStatus) {
    start();
    // An empty event stream becomes a 502 naming the empty stream, a 429 before any stream is
    // relayed with its body, and a 500 with an empty body gets an error body with type
    // server_error.
    upstream.enqueue(FakeReply::eventStream({}));
    upstream.enqueue(FakeReply::json(429, R"({"error":{"message":"quota"}})"));
    upstream.enqueue(FakeReply::json(500, ""));
    RawConnection client(port);
    client.send(chat(streamBody()));
    auto empty = client.readResponse();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 502);
    EXPECT_EQ(boost::json::parse(empty->body).at("error").at("message"), "Upstream returned empty stream");

    client.send(chat(streamBody()));
    auto limited = client.readResponse();
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->body, R"({"error":{"message":"quota"}})");

    client.send(chat(streamBody()));
    auto failed = client.readResponse();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(boost::json::parse(failed->body).at("error").at("type"), "server_error");

    // Failures are recorded after they are answered, so this waits for two; the first record, for
    // the 429, has no streamOutcome, and nothing is logged.
    auto records = journalRecords(2);
    ASSERT_EQ(records.size(), 2u);  // the empty stream is not recorded
    EXPECT_FALSE(records[0].contains("streamOutcome"));
    EXPECT_TRUE(log->records().empty());
}

TEST_F(ChatRelays, ClosingTheClientCancelsTheUpstreamTransfer) {
    start();
    // The first reply sends one chunk and then never ends; the second never answers at all.
    auto endless = FakeReply::eventStream({chatChunkLine("m", "one")});
    endless.ending = FakeReply::Ending::hang;
    upstream.enqueue(endless);
    upstream.enqueue(FakeReply::silent());
    {
        RawConnection client(port);
        client.send(chat(streamBody()));
        std::string start;
        // Reads until the chunk arrives; the client is closed when the block ends, and the
        // provider must see that reply abandoned.
        while (start.find("one") == std::string::npos) {
            auto more = client.readAtLeast(1);
            if (more.empty()) break;
            start += more;
        }
        EXPECT_NE(start.find("one"), std::string::npos);
    }
    EXPECT_TRUE(upstream.waitForAbandonedReplies(1, std::chrono::seconds(3)));
    {
        // A buffered request is closed as soon as the provider has it, and its reply is abandoned
        // too; neither cancelled exchange is recorded or logged.
        RawConnection client(port);
        client.send(chat(R"({"model":"gpt-5-mini"})"));
        ASSERT_TRUE(upstream.waitForRequests(2, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(upstream.waitForAbandonedReplies(2, std::chrono::seconds(3)));
    EXPECT_TRUE(journalRecords().empty());
    EXPECT_TRUE(log->records().empty());
}

TEST_F(ChatRelays, ASlowClientPausesTheUpstreamInsteadOfBuffering) {
    start();
    // Far more than the socket buffers and the pending-line limit hold together.
    std::vector<std::string> lines;
    std::string padding(4000, 'x');
    // 16000 chunks of about 4000 bytes each, over 64 MB in all.
    for (int i = 0; i < 16000; ++i) lines.push_back(chatChunkLine("m", padding));
    lines.push_back("data: [DONE]");
    upstream.enqueue(FakeReply::eventStream(lines));
    RawConnection client(port);
    client.send(chat(streamBody()));
    // Reads a first 1000 bytes to know the stream has begun, then stops reading.
    ASSERT_FALSE(client.readAtLeast(1000).empty());
    // While the client reads nothing, the provider cannot send its whole answer.
    EXPECT_FALSE(upstream.waitForCompletedReplies(1, std::chrono::milliseconds(500)));
    std::string tail;
    std::size_t received = 0;
    while (tail.find("data: [DONE]\n\n") == std::string::npos) {
        auto more = client.readAtLeast(1, std::chrono::seconds(20));
        if (more.empty()) break;
        received += more.size();
        // Only the last 64 bytes are kept with the new ones, so a [DONE] split across two reads is
        // still found.
        tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0) + more;
    }
    EXPECT_NE(tail.find("data: [DONE]\n\n"), std::string::npos);
    // More than 16000 × 4000 = 64,000,000 bytes must arrive, so every chunk was relayed after the
    // pause.
    EXPECT_GT(received, 16000u * 4000u);
    EXPECT_TRUE(upstream.waitForCompletedReplies(1, std::chrono::seconds(10)));
}

}  // namespace
