/*
 * Tests LocalProxyProbe::probe, which sends GET /v1/models to a loopback port with a time limit in
 * seconds and returns a ProxyProbeResult. A table of fake replies is paired with the results they
 * must give, and every request is checked for method, path and the absence of an Authorization
 * header. Two more tests cover a refused connection and a server that never answers.
 */
#include "core/agent_runtime/local_proxy_probe.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_port.hpp"

namespace corvane {
namespace {

using testing::FakeReply;
using testing::FakeUpstream;

struct ReplyCase {
    const char* name;
    FakeReply reply;
    ProxyProbeResult expected;
};

TEST(LocalProxyProbeTest, RepliesBecomeTheAgreedResults) {
    testing::TempHome home;
    // Results read {reachable, modelCount, errorMessage, authenticationRequired}. Any 200 is
    // reachable; a count and flag appear only when data is an array of objects, and the flag only
    // for the exact lowercase "none" or "required"; any other status is unreachable with "HTTP
    // <code> from /v1/models.".
    const ReplyCase cases[] = {
        {"model list, no auth", FakeReply::json(200, R"({"data":[],"corvane_authentication":"none"})"),
         {true, 0, std::nullopt, false}},
        {"two models, auth required",
         FakeReply::json(200, R"({"object":"list","data":[{"id":"a"},{"id":"b"}],"corvane_authentication":"required"})"),
         {true, 2, std::nullopt, true}},
        {"not json", FakeReply::text(200, "hello there"), {true, std::nullopt, std::nullopt, std::nullopt}},
        {"data of texts", FakeReply::json(200, R"({"data":["a"],"corvane_authentication":"required"})"),
         {true, std::nullopt, std::nullopt, std::nullopt}},
        {"capital Required", FakeReply::json(200, R"({"data":[{"id":"a"}],"corvane_authentication":"Required"})"),
         {true, 1, std::nullopt, std::nullopt}},
        {"boolean flag", FakeReply::json(200, R"({"data":[{"id":"a"}],"corvane_authentication":true})"),
         {true, 1, std::nullopt, std::nullopt}},
        {"401", FakeReply::json(401, R"({"error":"no"})"),
         {false, std::nullopt, "HTTP 401 from /v1/models.", std::nullopt}},
        {"204", FakeReply::text(204, ""), {false, std::nullopt, "HTTP 204 from /v1/models.", std::nullopt}},
        {"503", FakeReply::json(503, R"({"data":[]})"),
         {false, std::nullopt, "HTTP 503 from /v1/models.", std::nullopt}},
    };
    FakeUpstream upstream;
    for (const auto& testCase : cases) {
        // Cleared each time, so the checks below see only this case's single request.
        upstream.clearRequests();
        upstream.enqueue(testCase.reply);
        EXPECT_EQ(LocalProxyProbe::probe(upstream.port(), 2.0), testCase.expected) << testCase.name;
        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), 1u) << testCase.name;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/v1/models");
        EXPECT_FALSE(requests[0].header("Authorization").has_value());
    }
}

TEST(LocalProxyProbeTest, RefusedConnectionIsUnreachableWithTheTransportReason) {
    // Nothing listens on a free port, so the connection is refused well within the 1.5-second
    // limit.
    const auto result = LocalProxyProbe::probe(testing::freeLoopbackPort(), 1.5);
    EXPECT_FALSE(result.reachable);
    ASSERT_TRUE(result.errorMessage.has_value());
    EXPECT_FALSE(result.errorMessage->empty());
    EXPECT_FALSE(result.modelCount.has_value());
    EXPECT_FALSE(result.authenticationRequired.has_value());
}

TEST(LocalProxyProbeTest, SilentServerIsUnreachableAfterTheLimit) {
    FakeUpstream upstream;
    upstream.enqueue(FakeReply::silent());
    // The server never answers, so the 0.3-second limit runs out and the result is unreachable
    // with a message.
    const auto result = LocalProxyProbe::probe(upstream.port(), 0.3);
    EXPECT_FALSE(result.reachable);
    EXPECT_TRUE(result.errorMessage.has_value());
}

}  // namespace
}  // namespace corvane
