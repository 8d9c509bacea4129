#include "core/platform/http_get.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_upstream.hpp"

namespace corvane {
namespace {

// A body that keeps trickling in never trips the idle limit; the total limit ends it. The body
// takes about three times that limit: a transfer ended before the body's end was ended by it.
TEST(HttpGetTest, ATotalTimeoutEndsATricklingBody) {
    testing::FakeUpstream upstream;
    auto reply = testing::FakeReply::text(200, "");
    reply.parts = std::vector<std::string>(20, "x");
    reply.streamed = true;
    reply.pauseBetweenParts = std::chrono::milliseconds(150);
    upstream.enqueue(reply);
    upstream.enqueue(reply);

    http::GetRequest request;
    request.url = upstream.baseURL() + "/models";
    request.idleTimeout = std::chrono::seconds(10);
    request.totalTimeout = std::chrono::seconds(1);
    EXPECT_THROW(http::get(request), http::TransportError);

    request.totalTimeout.reset();
    EXPECT_EQ(http::get(request).body, std::string(20, 'x'));
}

}  // namespace
}  // namespace corvane
