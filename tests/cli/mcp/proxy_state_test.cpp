// The in-process proxy of the MCP server.
#include "cli/mcp/proxy_state.hpp"

#include <gtest/gtest.h>

#include "core/engine/proxy_engine_error.hpp"
#include "core/format/uuid.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

// Sends one GET /v1/models request over a raw connection and returns its HTTP status, or 0 when no
// response could be read. A result of 200 shows a proxy is answering on `port`.
int modelsStatus(std::uint16_t port) {
    testing::RawConnection connection(port);
    connection.send(testing::httpRequest("GET", "/v1/models", {{"Host", "127.0.0.1:" + std::to_string(port)}}));
    const auto response = connection.readResponse();
    return response ? response->status : 0;
}

// Builds a loopback Ollama proxy configuration aimed at the fake upstream. Port 0 lets the proxy
// take any free port, an empty `preferredModel` leaves `currentModel()` unset, and `stats`, when
// given, is where streams get journalled.
ProxyConfiguration configurationFor(const testing::FakeUpstream& upstream, std::uint16_t port,
                                    std::string preferredModel = "", std::shared_ptr<SessionStats> stats = nullptr) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = port, .upstreamProvider = UpstreamProvider::ollama};
    settings.upstreamAPIBaseURL = upstream.baseURL();
    settings.preferredAnthropicUpstreamModel = std::move(preferredModel);
    settings.sessionStats = std::move(stats);
    return ProxyConfiguration(std::move(settings));
}

// Each test gets its own temporary home and a fake upstream, which lasts for the whole test.
class ProxyStateTest : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::FakeUpstream upstream;
};

TEST_F(ProxyStateTest, AFreshStateHoldsNothingAndCannotStop) {
    ProxyState state;
    EXPECT_EQ(state.currentPort(), std::nullopt);
    EXPECT_EQ(state.currentProvider(), std::nullopt);
    EXPECT_EQ(state.currentModel(), std::nullopt);
    // Calling `stop()` on a state that never started throws `ProxyEngineError` with "Proxy is not
    // running." rather than doing nothing.
    try {
        state.stop();
        FAIL() << "stop without a proxy";
    } catch (const ProxyEngineError& error) {
        EXPECT_EQ(std::string(error.what()), "Proxy is not running.");
    }
    // The session ID is 36 characters long, parses as a UUID and equals that UUID's uppercase
    // form.
    EXPECT_EQ(state.sessionID.size(), 36u);
    EXPECT_EQ(state.sessionID, Uuid::parse(state.sessionID)->upper());
}

TEST_F(ProxyStateTest, StartsOnAnyFreePortRefusesASecondStartAndStopsCleanly) {
    ProxyState state;
    const std::string sessionID = state.sessionID;
    const auto port = state.start(configurationFor(upstream, 0));
    ASSERT_NE(port, 0);
    EXPECT_EQ(state.currentPort(), port);
    EXPECT_EQ(state.currentProvider(), "ollama");
    EXPECT_EQ(state.currentModel(), std::nullopt);  // empty preferred model
    EXPECT_EQ(modelsStatus(port), 200);

    // A second start, even with another model, throws `alreadyRunning`. The first proxy stays on
    // its port and keeps answering.
    try {
        state.start(configurationFor(upstream, 0, "m"));
        FAIL() << "second start";
    } catch (const ProxyEngineError& error) {
        EXPECT_EQ(error.kind(), ProxyEngineError::Kind::alreadyRunning);
    }
    EXPECT_EQ(state.currentPort(), port);
    EXPECT_EQ(modelsStatus(port), 200);

    state.stop();
    EXPECT_EQ(state.currentPort(), std::nullopt);
    EXPECT_EQ(state.currentProvider(), std::nullopt);
    // The session ID survives `stop()`, so it belongs to the state rather than to one run of the
    // proxy.
    EXPECT_EQ(state.sessionID, sessionID);

    // A new server on the next start, with its own model.
    const auto again = state.start(configurationFor(upstream, 0, "fake-model"));
    EXPECT_EQ(state.currentModel(), "fake-model");
    EXPECT_EQ(modelsStatus(again), 200);
    state.stop();
}

// Two states contend for one port: the second start's bind fails and leaves `other` with no port.
// Once the first stops, `other` can start on that same port.
TEST_F(ProxyStateTest, AFailedBindLeavesTheStateStopped) {
    ProxyState state;
    const auto taken = state.start(configurationFor(upstream, 0));
    ProxyState other;
    EXPECT_THROW(other.start(configurationFor(upstream, taken)), ProxyEngineError);
    EXPECT_EQ(other.currentPort(), std::nullopt);
    state.stop();
    EXPECT_EQ(other.start(configurationFor(upstream, taken)), taken);
    other.stop();
}

// A stopped proxy gives its port up at once, so the next one starts there while the answer in
// flight through the old one still finishes; the end of the server cuts what is left, and the
// journal says which answer was whole and which was cut.
TEST_F(ProxyStateTest, AStoppedProxyFinishesItsAnswerBesideTheNextAndTheEndRecordsWhatItCuts) {
    // Both proxy runs share this journal through `stats`, so each stream leaves one event in it.
    const auto journal = home.dataDir() / "journal.jsonl";
    const auto stats = std::make_shared<SessionStats>(journal, "mcp", "mcp-session");
    ProxyState state("mcp-session", stats);
    // The first queued reply streams two chunks over 300 ms. The second sends one chunk and then
    // hangs, so only `endAll` can end it.
    upstream.enqueue(testing::FakeReply::eventStream(testing::chatStreamLines("fake-model", {"one", " two"}),
                                                     std::chrono::milliseconds(300)));
    auto hanging = testing::FakeReply::eventStream({testing::chatChunkLine("fake-model", "three")});
    hanging.ending = testing::FakeReply::Ending::hang;
    upstream.enqueue(hanging);
    const auto port = state.start(configurationFor(upstream, 0, "fake-model", stats));
    const auto streamRequest = testing::httpRequest(
        "POST", "/v1/chat/completions",
        {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
        R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"count"}]})");

    testing::RawConnection first(port);
    first.send(streamRequest);
    // The first stream has started sending before `stop()`, which must let it run on.
    ASSERT_TRUE(first.dataArrives(std::chrono::seconds(10)));
    state.stop();
    // Restarting on the same port right after `stop()` shows the port was given up at once.
    EXPECT_EQ(state.start(configurationFor(upstream, port, "fake-model", stats)), port);
    testing::RawConnection second(port);
    second.send(streamRequest);
    ASSERT_TRUE(second.dataArrives(std::chrono::seconds(10)));
    // The first response still ends with [DONE], so it finished after the new proxy had taken its
    // port.
    const auto finished = first.readResponse();
    ASSERT_TRUE(finished);
    EXPECT_NE(finished->body.find("data: [DONE]"), std::string::npos) << finished->body;

    // `endAll` gets a deadline ten seconds ahead. It closes the hanging second connection and
    // clears the current port.
    state.endAll(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(second.waitClosed());
    EXPECT_EQ(state.currentPort(), std::nullopt);
    std::vector<std::optional<std::string>> outcomes;
    // The events come in journal order: the first stream completed, the second was interrupted.
    for (const auto& event : SessionReportStore::readEvents(journal)) outcomes.push_back(event.record.streamOutcome);
    EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>{"completed", "interrupted"}));
}

}  // namespace
}  // namespace corvane::cli::mcp
