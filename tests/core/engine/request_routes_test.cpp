#include "core/engine/request_routes.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane;

ProxyConfiguration configuration(std::optional<std::string> masterKey, bool requiresAuth,
                                 std::set<std::string> allowed = {}) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 4000, .upstreamProvider = UpstreamProvider::openAI};
    settings.masterKey = std::move(masterKey);
    settings.requiresAuth = requiresAuth;
    settings.allowedModels = std::move(allowed);
    settings.preferredAnthropicUpstreamModel = "gpt-5-mini";
    settings.upstreamAPIBaseURL = "https://user:secret@api.example.com/v1?token=1#frag";
    settings.sessionID = "session-1";
    return ProxyConfiguration(settings);
}

struct Case {
    std::string label;
    std::string method;
    std::string target;
    HeaderFields extra;
    std::optional<std::string> masterKey;
    bool requiresAuth;
    int status;  // 0: routed
    Route route = Route::notFound;
};

TEST(RequestRoutes, AdmitsAuthenticatesAndRoutes) {
    corvane::testing::TempHome home;
    const HeaderFields bearer = {{"Authorization", "Bearer k"}};
    std::vector<Case> cases = {
        {"model list without key", "GET", "/v1/models", {}, "k", true, 0, Route::modelList},
        {"short model list path", "GET", "/models?x=1", {}, "k", true, 0, Route::modelList},
        {"route identity needs key", "GET", "/v1/corvane/route", {}, "k", true, 401},
        {"route identity with key", "GET", "/v1/corvane/route", bearer, "k", true, 0, Route::routeIdentity},
        {"x-api-key", "GET", "/v1/corvane/route", {{"X-Api-Key", "k"}}, "k", true, 0, Route::routeIdentity},
        {"api-key", "GET", "/v1/corvane/route", {{"Api-Key", "k"}}, "k", true, 0, Route::routeIdentity},
        {"lower-case bearer refused", "GET", "/v1/corvane/route", {{"Authorization", "bearer k"}}, "k", true, 401},
        {"bare key in authorization", "GET", "/v1/corvane/route", {{"Authorization", "k"}}, "k", true, 0,
         Route::routeIdentity},
        {"auth required without key", "GET", "/v1/corvane/route", bearer, std::nullopt, true, 401},
        {"empty key refuses", "GET", "/v1/corvane/route", {{"Authorization", "Bearer "}}, "", true, 401},
        {"key alone requires auth", "GET", "/v1/corvane/route", {}, "k", false, 401},
        {"no auth needed", "GET", "/v1/corvane/route", {}, std::nullopt, false, 0, Route::routeIdentity},
        {"unknown path without key", "GET", "/nope", {}, "k", true, 401},
        {"unknown path with key", "GET", "/nope", bearer, "k", true, 0, Route::notFound},
        {"post to model list", "POST", "/v1/models", {}, "k", true, 0, Route::notFound},
        {"head on chat", "HEAD", "/v1/chat/completions", bearer, "k", true, 0, Route::notFound},
        {"chat", "POST", "/chat/completions", {{"Content-Type", "application/json"}}, std::nullopt, false, 0,
         Route::chatCompletions},
        {"messages", "POST", "/v1/messages", {{"Content-Type", "application/json"}}, std::nullopt, false, 0,
         Route::anthropicMessages},
        {"admission before credential", "GET", "/v1/corvane/route", {{"Origin", "x"}}, "k", true, 403},
        {"case of path matters", "GET", "/V1/models", bearer, "k", true, 0, Route::notFound},
    };
    for (const auto& c : cases) {
        HeaderFields headers = {{"Host", "127.0.0.1:4000"}};
        headers.insert(headers.end(), c.extra.begin(), c.extra.end());
        auto config = configuration(c.masterKey, c.requiresAuth);
        auto result = routeRequest(c.method, c.target, headers, config);
        if (c.status) {
            ASSERT_TRUE(std::holds_alternative<HttpReply>(result)) << c.label;
            const auto& reply = std::get<HttpReply>(result);
            EXPECT_EQ(reply.status, c.status) << c.label;
            auto body = boost::json::parse(reply.body);
            EXPECT_EQ(body.at("error").at("code").as_int64(), c.status) << c.label;
            EXPECT_EQ(body.at("error").at("type"), "error") << c.label;
            if (c.status == 401) {
                EXPECT_EQ(body.at("error").at("message"), "Unauthorized") << c.label;
            }
        } else {
            ASSERT_TRUE(std::holds_alternative<RoutedRequest>(result)) << c.label;
            EXPECT_EQ(std::get<RoutedRequest>(result).route, c.route) << c.label;
        }
    }
}

TEST(RequestRoutes, ModelListSortsAndAddsTheAlias) {
    corvane::testing::TempHome home;
    auto reply = modelListReply(configuration("k", true, {"zeta", "alpha"}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at(2), (std::pair<std::string, std::string>("X-Corvane-Server", "1")));
    auto body = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(body.at("object"), "list");
    EXPECT_EQ(body.at("corvane_authentication"), "required");
    auto& data = body.at("data").as_array();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].at("id"), "alpha");
    EXPECT_EQ(data[1].at("id"), "corvane-active");
    EXPECT_EQ(data[2].at("id"), "zeta");
    EXPECT_EQ(data[0].at("owned_by"), "corvane");
    EXPECT_EQ(data[0].at("created").as_int64(), 0);

    auto open = boost::json::parse(modelListReply(configuration(std::nullopt, false)).body).as_object();
    EXPECT_TRUE(open.at("data").as_array().empty());
    EXPECT_EQ(open.at("corvane_authentication"), "none");
}

TEST(RequestRoutes, RouteIdentityHidesCredentialsOfTheEndpoint) {
    corvane::testing::TempHome home;
    auto body = boost::json::parse(routeIdentityReply(configuration(std::nullopt, false)).body).as_object();
    EXPECT_EQ(body.at("provider"), "openai");
    EXPECT_EQ(body.at("model"), "gpt-5-mini");
    EXPECT_EQ(body.at("endpoint"), "https://api.example.com/v1");
    EXPECT_EQ(body.at("session_id"), "session-1");
}

TEST(ReplyHelpers, JSONRepliesCountBytesAndRelaysKeepTwoHeaders) {
    corvane::testing::TempHome home;
    auto reply = jsonReply(200, "{\"m\":\"\xC3\xA9\"}");
    EXPECT_EQ(*firstHeaderValue(reply.headers, "content-length"), "10");

    auto relayed = relayedReply(404, "<html/>", {{"Set-Cookie", "a"}, {"content-type", "text/html"},
                                                 {"Content-Length", "99"}, {"X-Request-ID", "r1"}});
    HeaderFields expected = {{"Content-Length", "7"}, {"content-type", "text/html"}, {"X-Request-ID", "r1"}};
    EXPECT_EQ(relayed.headers, expected);
    auto plain = relayedReply(200, "{}", {});
    EXPECT_EQ(*firstHeaderValue(plain.headers, "Content-Type"), "application/json");
}

TEST(ReplyHelpers, DeclaredLengthAndCost) {
    corvane::testing::TempHome home;
    EXPECT_TRUE(declaredContentLengthExceedsLimit({{"Content-Length", "11"}}, 10));
    EXPECT_FALSE(declaredContentLengthExceedsLimit({{"Content-Length", " 10 "}}, 10));
    EXPECT_FALSE(declaredContentLengthExceedsLimit({{"Content-Length", "ten"}}, 10));
    EXPECT_FALSE(declaredContentLengthExceedsLimit({{"Content-Length", "-5"}}, 10));
    EXPECT_FALSE(declaredContentLengthExceedsLimit({}, 10));
    EXPECT_EQ(providerCostFromStreamingLine("data: {\"usage\":{\"cost\":0.0012}}"), 0.0012);
    EXPECT_EQ(providerCostFromStreamingLine("data:{\"usage\":{\"cost\":0.0012}}"), std::nullopt);
    EXPECT_EQ(providerCostFromStreamingLine("data: [DONE]"), std::nullopt);
    EXPECT_EQ(modelFromResponse("{\"model\":\"m2\"}"), "m2");
    EXPECT_EQ(modelFromResponse("{\"model\":2}"), std::nullopt);
}

}  // namespace
