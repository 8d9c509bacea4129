/*
 * Tests `RouteReadiness::models`, which asks a local port for its model list. It returns the
 * string ids only when the reply has status 200 and its "data" is an array of objects. Any other
 * status, malformed JSON, wrong shape or oversized body gives no answer at all.
 */
#include "cli/commands/route/route_readiness.hpp"

#include <gtest/gtest.h>

#include "core/agent_runtime/local_proxy_probe.hpp"
#include "support/fake_models_server.hpp"

namespace corvane::cli {
namespace {

using Models = std::set<std::string>;

TEST(RouteReadinessTest, OnlyAModelListWithStatus200CountsAsAnAnswer) {
    testing::FakeModelsServer server;
    struct Case {
        testing::ModelsReply reply;
        std::optional<Models> expected;
    };
    // The id alone is `maxReplyBytes` long, so the whole body is past the reply cap and must be
    // refused even though it is well-formed.
    const std::string huge = R"({"data":[{"id":")" + std::string(LocalProxyProbe::maxReplyBytes, 'x') + R"("}]})";
    const std::vector<Case> cases{
        {testing::ModelsReply::json(R"({"data":[{"id":"m1"},{"object":"model"},{"id":7},{"id":"corvane-active"}]})"),
         Models{"m1", "corvane-active"}},
        {testing::ModelsReply::json(R"({"data":[]})"), Models{}},
        {testing::ModelsReply::json(R"({"data":[{"id":"m1"}]})", 500), std::nullopt},
        {testing::ModelsReply::json("garbage"), std::nullopt},
        {testing::ModelsReply::json(R"({"data":{"id":"m1"}})"), std::nullopt},
        {testing::ModelsReply::json(R"({"data":["m1"]})"), std::nullopt},
        {testing::ModelsReply::json(huge), std::nullopt},
    };
    for (const auto& c : cases) {
        server.setReply(c.reply);
        EXPECT_EQ(RouteReadiness::models(server.port()), c.expected) << c.reply.body.substr(0, 80);
    }
    // The probe must ask `/v1/models` and send no Authorization header.
    const auto request = server.requests().front();
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_FALSE(request.header("Authorization"));
}

}  // namespace
}  // namespace corvane::cli
