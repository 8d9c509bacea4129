// The "/v1/messages" dispatcher's choices, without sockets: refusals, the alias,
// the road, and the body each road sends upstream.
#include "core/engine/anthropic_dispatcher.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane;
namespace json = boost::json;

// Builds a const configuration for one provider, preferred model and allow-list. The base URL ends
// in "/v1" so the road tests can see how passthrough rewrites it. Nothing connects to it, because
// dispatching opens no socket.
std::shared_ptr<const ProxyConfiguration> configFor(UpstreamProvider provider, std::string preferred,
                                                    std::set<std::string> allowed = {}) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
    settings.upstreamAPIBaseURL = "http://127.0.0.1:9/v1";
    settings.preferredAnthropicUpstreamModel = std::move(preferred);
    settings.allowedModels = std::move(allowed);
    return std::make_shared<const ProxyConfiguration>(settings);
}

// Runs prepareAnthropicMessages with a JSON content type only. The result is either the refusal
// reply or the prepared exchange.
std::variant<HttpReply, AnthropicExchange> dispatch(std::shared_ptr<const ProxyConfiguration> config,
                                                    const std::string& body,
                                                    std::shared_ptr<PromptCacheRequestContext> context = nullptr) {
    HeaderFields headers = {{"Content-Type", "application/json"}};
    return prepareAnthropicMessages(std::move(config), headers, body, std::nullopt, std::move(context));
}

AnthropicExchange prepared(std::variant<HttpReply, AnthropicExchange> result) {
    // On a refusal, the test is marked failed with the reply body, and a default exchange is
    // returned. The caller's checks then fail instead of std::get throwing.
    if (auto* reply = std::get_if<HttpReply>(&result)) {
        ADD_FAILURE() << "refused: " << reply->body;
        return {};
    }
    return std::get<AnthropicExchange>(std::move(result));
}

class AnthropicDispatcher : public ::testing::Test {
protected:
    // Each test gets a fresh temporary home.
    corvane::testing::TempHome home;
};

TEST_F(AnthropicDispatcher, AliasNeedsTheAllowListToHoldThePreferredModel) {
    auto open = configFor(UpstreamProvider::openAI, "gpt-5-mini");
    // "corvane-active" is refused with 400 "Model not allowed" when the allow-list is empty, even
    // though the preferred model is set.
    auto refused = dispatch(open, R"({"model":"corvane-active","messages":[]})");
    ASSERT_TRUE(std::holds_alternative<HttpReply>(refused));
    EXPECT_EQ(std::get<HttpReply>(refused).status, 400);
    EXPECT_EQ(json::parse(std::get<HttpReply>(refused).body).at("error").at("message"), "Model not allowed");
    // Any other model passes an empty allow-list.
    EXPECT_TRUE(std::holds_alternative<AnthropicExchange>(dispatch(open, R"({"model":"whatever"})")));

    // Once the allow-list holds the preferred model, the alias passes. It is replaced by
    // "gpt-5-mini" both in the body sent upstream and in originalModel, and this provider takes
    // the translated road.
    auto listed = configFor(UpstreamProvider::openAI, "gpt-5-mini", {"gpt-5-mini"});
    const auto& exchange = prepared(dispatch(listed, R"({"model":"corvane-active","messages":[]})"));
    EXPECT_EQ(exchange.road, AnthropicExchange::Road::translated);
    EXPECT_EQ(exchange.originalModel, "gpt-5-mini");
    EXPECT_EQ(json::parse(exchange.body).at("model"), "gpt-5-mini");
    // No model at all: not checked, and the answer names "claude".
    const auto& unnamed = prepared(dispatch(listed, R"({"messages":[]})"));
    EXPECT_EQ(unnamed.originalModel, "claude");
}

TEST_F(AnthropicDispatcher, OnlyABooleanTrueStreamsAndStreamOptionsFollowTheProvider) {
    auto openAI = configFor(UpstreamProvider::openAI, "");
    // A string "true" or a number 1 does not turn streaming on.
    EXPECT_FALSE(prepared(dispatch(openAI, R"({"model":"m","stream":"true"})")).stream);
    EXPECT_FALSE(prepared(dispatch(openAI, R"({"model":"m","stream":1})")).stream);
    const auto& streaming = prepared(dispatch(openAI, R"({"model":"m","stream":true})"));
    EXPECT_TRUE(streaming.stream);
    auto sent = json::parse(streaming.body).as_object();
    EXPECT_EQ(sent.at("stream"), true);
    // For this provider the streamed body gains stream_options with include_usage.
    EXPECT_EQ(sent.at("stream_options"), json::parse(R"({"include_usage":true})"));

    // These three providers keep "stream":true but get no stream_options.
    for (UpstreamProvider provider : {UpstreamProvider(UpstreamProvider::mistral), UpstreamProvider(UpstreamProvider::miniMax),
                                      UpstreamProvider(UpstreamProvider::miniMaxCN)}) {
        const auto& exchange = prepared(dispatch(configFor(provider, ""), R"({"model":"m","stream":true})"));
        auto body = json::parse(exchange.body).as_object();
        EXPECT_EQ(body.at("stream"), true) << provider.rawValue();
        EXPECT_FALSE(body.contains("stream_options")) << provider.rawValue();
    }
}

TEST_F(AnthropicDispatcher, RoadChoice) {
    // One row per expectation. passthroughBase is the base URL the passthrough copy must carry; it
    // stays empty for translated rows.
    struct Case {
        UpstreamProvider provider;
        std::string preferred;
        std::string clientModel;
        MiniMaxRoutingMode miniMax;
        AnthropicExchange::Road road;
        std::string passthroughBase;
    };
    using Road = AnthropicExchange::Road;
    std::vector<Case> cases = {
        {UpstreamProvider::deepSeek, "", "deepseek-chat", MiniMaxRoutingMode::standard, Road::passthrough,
         "http://127.0.0.1:9/anthropic"},
        {UpstreamProvider::meta, "", "llama", MiniMaxRoutingMode::standard, Road::passthrough, "http://127.0.0.1:9"},
        {UpstreamProvider::omlx, "", "local", MiniMaxRoutingMode::standard, Road::passthrough, "http://127.0.0.1:9"},
        {UpstreamProvider::moonshot, "kimi-k3", "other", MiniMaxRoutingMode::standard, Road::passthrough,
         "http://127.0.0.1:9/anthropic"},
        {UpstreamProvider::moonshot, "", "kimi-k3", MiniMaxRoutingMode::standard, Road::passthrough,
         "http://127.0.0.1:9/anthropic"},
        {UpstreamProvider::moonshot, "kimi-k2", "kimi-k3", MiniMaxRoutingMode::standard, Road::translated, ""},
        {UpstreamProvider::miniMax, "", "MiniMax-M2", MiniMaxRoutingMode::standard, Road::translated, ""},
        {UpstreamProvider::miniMax, "", "MiniMax-M2", MiniMaxRoutingMode::anthropicPassthrough, Road::passthrough,
         "http://127.0.0.1:9/anthropic"},
        {UpstreamProvider::openAI, "", "gpt", MiniMaxRoutingMode::anthropicPassthrough, Road::translated, ""},
        {UpstreamProvider::google, "", "gemini-2.5-pro", MiniMaxRoutingMode::standard, Road::translated, ""},
    };
    for (const auto& entry : cases) {
        // Settings are built by hand here, rather than with configFor, so that miniMaxRoutingMode
        // can be set.
        ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = entry.provider};
        settings.upstreamAPIBaseURL = "http://127.0.0.1:9/v1";
        settings.preferredAnthropicUpstreamModel = entry.preferred;
        settings.miniMaxRoutingMode = entry.miniMax;
        auto config = std::make_shared<const ProxyConfiguration>(settings);
        const auto& exchange = prepared(dispatch(config, R"({"model":")" + entry.clientModel + R"(","messages":[]})"));
        EXPECT_EQ(exchange.road, entry.road) << entry.provider.rawValue() << " " << entry.clientModel;
        if (entry.road == Road::passthrough) {
            // The passthrough exchange carries its own configuration copy with the rewritten base,
            // while translated exchanges keep the original "/v1" base.
            EXPECT_EQ(exchange.config->upstreamAPIBaseURL, entry.passthroughBase) << entry.provider.rawValue();
            auto body = json::parse(exchange.body).as_object();
            EXPECT_TRUE(body.contains("messages"));  // still the Anthropic form
            // The model check runs only when a preferred model is set.
            if (!entry.preferred.empty()) {
                EXPECT_EQ(body.at("model"), json::value(entry.preferred));
            }
        } else {
            EXPECT_EQ(exchange.config->upstreamAPIBaseURL, "http://127.0.0.1:9/v1");
        }
    }
}

TEST_F(AnthropicDispatcher, RecordsThePromptCacheOutcomeAndKeepsTheReceivedBytes) {
    // The context is shared so the test can read the recorded outcome afterwards.
    auto context = std::make_shared<PromptCacheRequestContext>();
    // The two spaces after the comma show that originalBody is the received bytes as they came,
    // not re-serialised JSON.
    std::string body = R"({"model":"m",  "messages":[{"role":"user","content":"hi"}]})";
    const auto& exchange = prepared(dispatch(configFor(UpstreamProvider::openAI, ""), body, context));
    EXPECT_EQ(exchange.originalBody, body);
    EXPECT_TRUE(context->recordedOutcome().has_value());

    auto refusedContext = std::make_shared<PromptCacheRequestContext>();
    // "[]" is refused because it is not an object, and a refusal leaves the context untouched.
    dispatch(configFor(UpstreamProvider::openAI, ""), "[]", refusedContext);
    EXPECT_FALSE(refusedContext->recordedOutcome().has_value());  // nothing recorded after a refusal
}

TEST_F(AnthropicDispatcher, PassthroughCopyCarriesTheRecorderAskedOnce) {
    int asked = 0;
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::deepSeek};
    settings.upstreamAPIBaseURL = "http://127.0.0.1:9/v1";
    InputOutputLoggingPreferencesStore preferences{InputOutputLoggingPreferencesStore::defaultURL()};
    auto recorder = std::make_shared<InputOutputLoggingRecorder>("cli", std::nullopt, preferences, nullptr);
    // The logger provider counts each time it is asked.
    settings.inputOutputLoggerProvider = [&asked, recorder] {
        ++asked;
        return recorder;
    };
    auto config = std::make_shared<const ProxyConfiguration>(settings);
    // The provider is asked once, while the passthrough copy is built. Both later
    // inputOutputLogger() calls return that same recorder, and the count stays at 1.
    auto exchange = prepared(dispatch(config, R"({"model":"deepseek-chat","messages":[]})"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(exchange.config->inputOutputLogger(), recorder);
    EXPECT_EQ(exchange.config->inputOutputLogger(), recorder);
    EXPECT_EQ(asked, 1);
}

}  // namespace
