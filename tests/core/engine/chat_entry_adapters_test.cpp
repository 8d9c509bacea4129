// The request adapters as the chat-completions entry applies them: the Tutor tools and time-out,
// then the prompt-cache rewrite recorded in the request's context.
#include "core/engine/chat_entry.hpp"

#include "core/caching/prompt_cache_session_key.hpp"
#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

// Stands in as the attributed client session; the Wayloft test expects the OpenRouter session pin
// to be derived from it, not from the proxy session.
const std::string attributedSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds an immutable route for one provider, with the proxy session fixed at "proxy-session" and
// a 45-second upstream timeout, so tests can tell which values came from the route and which came
// from the request.
std::shared_ptr<const ProxyConfiguration> routeTo(UpstreamProvider provider,
                                                  PromptCachingConfiguration caching = PromptCachingConfiguration::defaults()) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
    settings.sessionID = "proxy-session";
    settings.upstreamRequestTimeout = 45;
    settings.promptCaching = caching;
    return std::make_shared<const ProxyConfiguration>(ProxyConfiguration(settings));
}

// Encodes the Tutor spec as URL-safe base64 without padding, the form the X-Wayloft-Tutor header
// carries; its upstream_timeout_seconds of 900 is the value the Wayloft test expects to replace
// the route's 45.
std::string tutorHeader() {
    return base64::encodeUrlSafeNoPadding(
        R"({"version":1,"backend":"openrouter","consultation_policy":"automatic",)"
        R"("advisor":{"model":"a","max_completion_tokens":100,"max_tool_calls":2},)"
        R"("worker":{"model":"w","max_completion_tokens":100,"max_tool_calls":2},)"
        R"("worker_web_access":false,"upstream_timeout_seconds":900})");
}

// Pairs the prepared exchange with the cache context that prepareChatCompletions recorded into, so
// tests can check both the wire and the recorded outcome.
struct Prepared {
    ChatExchange exchange;
    std::shared_ptr<PromptCacheRequestContext> context;
};

Prepared prepare(std::shared_ptr<const ProxyConfiguration> route, const std::string& body, HeaderFields headers,
                 std::optional<RequestAttribution> attribution) {
    // A fresh context per call keeps each recorded outcome tied to this request alone.
    auto context = std::make_shared<PromptCacheRequestContext>();
    auto result = prepareChatCompletions(route, "POST", headers, body, "/v1/chat/completions", attribution, context);
    // std::get throws if the result holds any alternative other than ChatExchange, which fails the
    // calling test.
    return {std::get<ChatExchange>(std::move(result)), context};
}

class ChatEntryAdaptersTest : public ::testing::Test {
    // Each test owns this temporary home for as long as the fixture lives.
    testing::TempHome home_;
};

TEST_F(ChatEntryAdaptersTest, WayloftOnOpenRouterGetsTheTutorToolsAndTimeout) {
    const std::string body =
        R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"openrouter:advisor"}]})";
    const auto wayloft = RequestAttribution{"wayloft", attributedSession, "lead"};
    auto prepared = prepare(routeTo(UpstreamProvider::openRouter), body,
                            {{"X-Wayloft-Tutor", tutorHeader()}, {"Content-Type", "application/json"}}, wayloft);
    const auto sent = json::parse(prepared.exchange.body).as_object();
    const auto& tools = sent.at("tools").as_array();
    // The client's advisor tool stays first and gains the Tutor parameters, and a subagent tool is
    // appended after it, which makes two tools.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].at("type"), "openrouter:advisor");
    EXPECT_EQ(tools[0].at("parameters").at("name"), "Tutor");
    EXPECT_EQ(tools[1].at("type"), "openrouter:subagent");
    EXPECT_TRUE(prepared.exchange.tracksTutor);
    // The Tutor header's 900 seconds replaces the route's 45 on the exchange's configuration.
    EXPECT_EQ(prepared.exchange.config->effectiveUpstreamRequestTimeout(), 900);
    // The OpenRouter session pin follows the attributed session.
    EXPECT_EQ(sent.at("session_id"),
              boost::json::value("cv_" + PromptCacheSessionKey::make("openrouter", "m", attributedSession, "/chat/completions")));
    // The outcome records the strategy name and true, meaning the rewrite was applied.
    EXPECT_EQ(prepared.context->outcome(),
              (PromptCacheRequestContext::Outcome{"openrouter_session_affinity", true}));
}

// A different client on OpenRouter, and Wayloft on a non-OpenRouter provider, both get the same
// Tutor header but no Tutor handling.
TEST_F(ChatEntryAdaptersTest, OtherClientsAndProvidersKeepTheirTools) {
    const std::string body = R"({"model":"m","tools":[{"type":"openrouter:advisor"}]})";
    const HeaderFields headers{{"X-Wayloft-Tutor", tutorHeader()}};
    const auto ziroz = RequestAttribution{"ziroz-adava", attributedSession, "lead"};
    auto otherClient = prepare(routeTo(UpstreamProvider::openRouter), body, headers, ziroz);
    EXPECT_FALSE(otherClient.exchange.tracksTutor);
    EXPECT_EQ(json::parse(otherClient.exchange.body).at("tools").as_array().size(), 1u);
    // The timeout stays at the route's 45 because the Tutor adapter was not applied.
    EXPECT_EQ(otherClient.exchange.config->effectiveUpstreamRequestTimeout(), 45);

    auto otherProvider = prepare(routeTo(UpstreamProvider::chutes), body, headers,
                                 RequestAttribution{"wayloft", attributedSession, "lead"});
    EXPECT_FALSE(otherProvider.exchange.tracksTutor);
    // On chutes the body is byte-identical, so neither the Tutor adapter nor a cache hint touched
    // it.
    EXPECT_EQ(otherProvider.exchange.body, body);
}

TEST_F(ChatEntryAdaptersTest, OpenAIAndXAICarryTheirCacheHints) {
    // With no attribution, the key is bucketed from the route's "proxy-session", using the same
    // bucket argument of 3 that the expected value passes.
    auto openai = prepare(routeTo(UpstreamProvider::openAI), R"({"model":"gpt-x","messages":[]})", {}, std::nullopt);
    EXPECT_EQ(json::parse(openai.exchange.body).at("prompt_cache_key"),
              boost::json::value(PromptCacheSessionKey::bucketed("openai", "gpt-x", "proxy-session", "/chat/completions", 3)));
    EXPECT_EQ(openai.context->outcome(), (PromptCacheRequestContext::Outcome{"prompt_cache_key", true}));

    // The client sends an empty x-grok-conv-id; the adapter must replace it rather than add a
    // second one.
    auto xai = prepare(routeTo(UpstreamProvider::xAI), R"({"model":"grok","messages":[]})",
                       {{"x-grok-conv-id", ""}}, std::nullopt);
    ASSERT_FALSE(xai.exchange.headers.empty());
    EXPECT_EQ(xai.exchange.headers.front(),
              (std::pair<std::string, std::string>{
                  "x-grok-conv-id", PromptCacheSessionKey::bucketed("xai", "grok", "proxy-session", "/chat/completions", 3)}));
    // Exactly one x-grok-conv-id header remains, so the computed value is not sent next to the
    // client's empty one.
    EXPECT_EQ(std::count_if(xai.exchange.headers.begin(), xai.exchange.headers.end(),
                            [](const auto& header) { return header.first == "x-grok-conv-id"; }),
              1);
}

TEST_F(ChatEntryAdaptersTest, OffAndObserveOnlyLeaveTheWireAlone) {
    const std::string body = R"({"model":"gpt-x","messages":[]})";
    const PromptCachingConfiguration off{false, PromptCachingMode::off, PromptCacheRetention::providerDefault, false};
    const PromptCachingConfiguration observe{true, PromptCachingMode::observeOnly,
                                             PromptCacheRetention::providerDefault, false};
    // Both settings are run against every provider that receives a cache hint when caching is
    // enabled.
    for (const auto& [setting, strategy] : {std::pair{off, "off"}, std::pair{observe, "observe_only"}}) {
        for (UpstreamProvider provider : {UpstreamProvider::openAI, UpstreamProvider::openRouter, UpstreamProvider::xAI}) {
            auto prepared = prepare(routeTo(provider, setting), body, {{"Accept", "application/json"}}, std::nullopt);
            // The provider's raw value is streamed so a failure names the iteration that broke.
            EXPECT_EQ(prepared.exchange.body, body) << provider.rawValue();
            EXPECT_EQ(prepared.exchange.headers, (HeaderFields{{"Accept", "application/json"}}));
            // The outcome still names the active strategy, but with false, because nothing was
            // written to the wire.
            EXPECT_EQ(prepared.context->outcome(), (PromptCacheRequestContext::Outcome{strategy, false}));
        }
    }
}

}  // namespace
}  // namespace corvane
