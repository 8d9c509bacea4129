/*
 * Tests prepareChatCompletions, which turns a client's chat-completions request into either a 400
 * HttpReply or a ChatExchange ready to go upstream. Each test builds a ProxyConfiguration with
 * config, passes a body through prepare, and checks which alternative of the variant came back and
 * what it holds. The cases cover the model allow-list, rewriting the "corvane-active" alias,
 * keeping untouched bodies byte for byte, adding streaming usage, renaming max_tokens for OpenAI,
 * carrying the attribution and refusing bodies nested too deep. Each test holds a TempHome for its
 * whole run.
 */
#include "core/engine/chat_entry.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane;

// Builds a fresh immutable configuration for one case; "route-model" is the model the tests expect
// in place of the alias and of a model that is absent or a number. As the cases show, an empty
// allow-list refuses the alias but lets any literal model name through.
std::shared_ptr<const ProxyConfiguration> config(UpstreamProvider provider, std::set<std::string> allowed = {}) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
    settings.allowedModels = std::move(allowed);
    settings.preferredAnthropicUpstreamModel = "route-model";
    settings.sessionID = "proxy-session";
    return std::make_shared<const ProxyConfiguration>(ProxyConfiguration(settings));
}

// Every call sends POST with a fixed Host and JSON content type on "/chat/completions", and gets a
// new PromptCacheRequestContext, so no cache state carries from one case to the next.
std::variant<HttpReply, ChatExchange> prepare(std::shared_ptr<const ProxyConfiguration> route, std::string body,
                                              std::optional<RequestAttribution> attribution = std::nullopt) {
    return prepareChatCompletions(route, "POST", {{"Host", "x"}, {"Content-Type", "application/json"}}, std::move(body),
                                  "/chat/completions", attribution, std::make_shared<PromptCacheRequestContext>());
}

TEST(ChatEntry, AppliesTheModelAllowList) {
    corvane::testing::TempHome home;
    // refusal: the 400 message, empty when the request goes ahead.
    struct Case { std::set<std::string> allowed; std::string body; std::string refusal; std::optional<std::string> model; };
    // Read the table by example: with {"route-model"} allowed, "corvane-active" goes ahead and
    // keeps "corvane-active" as requestModel, a missing model becomes "route-model", and an array
    // or null model is refused. Malformed JSON, a non-object top level, the byte 0xff inside a
    // string and text after the object all get "Invalid JSON body".
    std::vector<Case> cases = {
        {{}, R"({"model":"corvane-active"})", "Model not allowed", {}},
        {{"route-model"}, R"({"model":"corvane-active"})", "", "corvane-active"},
        {{"route-model"}, R"({"model":"other"})", "Model not allowed", {}},
        {{}, R"({"model":"other"})", "", "other"},
        {{"route-model"}, R"({"messages":[]})", "", "route-model"},
        {{"route-model"}, R"({"model":["route-model"]})", "Model not allowed", {}},
        {{"route-model"}, R"({"model":null})", "Model not allowed", {}},
        {{}, R"({"model":7})", "", "route-model"},
        {{"route-model"}, "not json", "Invalid JSON body", {}},
        {{}, "[1,2]", "Invalid JSON body", {}},
        {{}, R"("hello")", "Invalid JSON body", {}},
        {{}, "{\"model\":\"m\xff\"}", "Invalid JSON body", {}},
        {{}, R"({"model":"m"} trailing)", "Invalid JSON body", {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own configuration, built from the provider zAI and that case's
        // allow-list.
        auto result = prepare(config(UpstreamProvider::zAI, c.allowed), c.body);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<HttpReply>(result)) << c.body;
            EXPECT_EQ(std::get<HttpReply>(result).status, 400);
            // The refusal's text is read from error.message in the 400 body's JSON.
            EXPECT_EQ(boost::json::parse(std::get<HttpReply>(result).body).at("error").at("message").as_string(),
                      c.refusal.c_str())
                << c.body;
        } else {
            ASSERT_TRUE(std::holds_alternative<ChatExchange>(result)) << c.body;
            // requestModel is compared with the optional, so a body with no usable model must
            // yield the substituted "route-model".
            EXPECT_EQ(std::get<ChatExchange>(result).requestModel, c.model) << c.body;
        }
    }
}

TEST(ChatEntry, RewritesTheAliasAndKeepsOtherBodiesByteForByte) {
    corvane::testing::TempHome home;
    auto aliased = std::get<ChatExchange>(prepare(config(UpstreamProvider::zAI, {"route-model"}),
                                                  R"({"model":"corvane-active","messages":[]})"));
    EXPECT_EQ(boost::json::parse(aliased.body).at("model"), "route-model");
    EXPECT_EQ(aliased.originalBody, R"({"model":"corvane-active","messages":[]})");
    // Unusual spacing shows the body was not re-serialized: with no alias and no change to make,
    // the chutes route forwards it as sent, and with no "stream" key the exchange is not
    // streaming.
    const std::string spaced = R"({ "model" : "glm-4.6",  "messages" : [] })";
    auto untouched = std::get<ChatExchange>(prepare(config(UpstreamProvider::chutes), spaced));
    EXPECT_EQ(untouched.body, spaced);
    EXPECT_FALSE(untouched.stream);
}

TEST(ChatEntry, InjectsStreamingUsageOnlyWhenMissing) {
    corvane::testing::TempHome home;
    // For openRouter, include_usage is added only to streaming bodies that lack it; an explicit
    // false stays false, and a non-streaming body gets no stream_options at all.
    auto route = config(UpstreamProvider::openRouter);
    auto streaming = std::get<ChatExchange>(prepare(route, R"({"model":"m","stream":true})"));
    EXPECT_TRUE(streaming.stream);
    EXPECT_EQ(boost::json::parse(streaming.body).at("stream_options").at("include_usage"), true);
    auto explicitOff =
        std::get<ChatExchange>(prepare(route, R"({"model":"m","stream":true,"stream_options":{"include_usage":false}})"));
    EXPECT_EQ(boost::json::parse(explicitOff.body).at("stream_options").at("include_usage"), false);
    auto buffered = std::get<ChatExchange>(prepare(route, R"({"model":"m","stream":false})"));
    EXPECT_FALSE(boost::json::parse(buffered.body).as_object().contains("stream_options"));
}

TEST(ChatEntry, OpenAIReasoningModelsGetMaxCompletionTokens) {
    corvane::testing::TempHome home;
    // With the openAI provider and model "gpt-5", max_tokens 9 is removed and sent as
    // max_completion_tokens 9.
    auto exchange = std::get<ChatExchange>(prepare(config(UpstreamProvider::openAI), R"({"model":"gpt-5","max_tokens":9})"));
    auto body = boost::json::parse(exchange.body).as_object();
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_EQ(body.at("max_completion_tokens").as_int64(), 9);
}

TEST(ChatEntry, PromptCacheSessionFollowsTheAttribution) {
    corvane::testing::TempHome home;
    auto context = std::make_shared<PromptCacheRequestContext>();
    // The attribution is made from a client name and a session ID; the request has no headers and
    // uses the "/v1/chat/completions" path.
    auto attribution = RequestAttribution::validated(std::string("wayloft"),
                                                     std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), std::nullopt);
    auto exchange = std::get<ChatExchange>(prepareChatCompletions(config(UpstreamProvider::zAI), "POST", {},
                                                                  R"({"model":"m"})", "/v1/chat/completions",
                                                                  attribution, context));
    // The exchange carries the same attribution, and the shared context must have a recorded
    // prompt-cache outcome whose applied flag is false.
    EXPECT_EQ(exchange.attribution, attribution);
    ASSERT_TRUE(context->recordedOutcome());
    EXPECT_FALSE(context->recordedOutcome()->applied);
}

TEST(ChatEntry, BodiesDeeperThanTheParserAllowsAreRefused) {
    corvane::testing::TempHome home;
    // The model is allowed: only the depth refuses it, before anything could go upstream.
    std::string deep = R"({"model":"m","stream":true,"x":)" + std::string(600, '[') + std::string(600, ']') + "}";
    auto result = prepare(config(UpstreamProvider::openAI, {"m"}), deep);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(result));
    EXPECT_EQ(std::get<HttpReply>(result).status, 400);
    EXPECT_EQ(boost::json::parse(std::get<HttpReply>(result).body).at("error").at("message").as_string(),
              "Invalid JSON body");
}

}  // namespace
