// The in-process proxy of the MCP server.
#include "cli/mcp/proxy_state.hpp"

#include <gtest/gtest.h>

#include "core/engine/proxy_engine_error.hpp"
#include "core/format/uuid.hpp"
#include "core/records/session_stats.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

int modelsStatus(std::uint16_t port) {
    testing::RawConnection connection(port);
    connection.send(testing::httpRequest("GET", "/v1/models", {{"Host", "127.0.0.1:" + std::to_string(port)}}));
    const auto response = connection.readResponse();
    return response ? response->status : 0;
}

ProxyConfiguration configurationFor(const testing::FakeUpstream& upstream, std::uint16_t port,
                                    std::string preferredModel = "") {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = port, .upstreamProvider = UpstreamProvider::ollama};
    settings.upstreamAPIBaseURL = upstream.baseURL();
    settings.preferredAnthropicUpstreamModel = std::move(preferredModel);
    return ProxyConfiguration(std::move(settings));
}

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
    try {
        state.stop();
        FAIL() << "stop without a proxy";
    } catch (const ProxyEngineError& error) {
        EXPECT_EQ(std::string(error.what()), "Proxy is not running.");
    }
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
    EXPECT_EQ(state.sessionID, sessionID);

    // A new server on the next start, with its own model.
    const auto again = state.start(configurationFor(upstream, 0, "fake-model"));
    EXPECT_EQ(state.currentModel(), "fake-model");
    EXPECT_EQ(modelsStatus(again), 200);
    state.stop();
}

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

}  // namespace
}  // namespace corvane::cli::mcp
