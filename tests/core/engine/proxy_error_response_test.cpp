/*
 * Checks the JSON error body that ProxyErrorResponse::openAI builds. The error object holds
 * message, type and an integer code, or only the first two when the code is std::nullopt. The
 * tests also check how the message is escaped and the fixed length of the fallback body.
 */
#include "core/engine/proxy_error_response.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane;

TEST(ProxyErrorResponse, BuildsTheErrorShape) {
    corvane::testing::TempHome home;
    auto withCode = boost::json::parse(ProxyErrorResponse::openAI("Model not allowed", "error", 400)).as_object();
    auto& inner = withCode.at("error").as_object();
    EXPECT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner.at("message"), "Model not allowed");
    EXPECT_EQ(inner.at("type"), "error");
    // The code must be a JSON integer, not a string, so clients can compare it with the HTTP
    // status.
    EXPECT_TRUE(inner.at("code").is_int64());
    EXPECT_EQ(inner.at("code").as_int64(), 400);

    auto withoutCode = boost::json::parse(ProxyErrorResponse::openAI("x", "server_error", std::nullopt)).as_object();
    EXPECT_EQ(withoutCode.at("error").as_object().size(), 2u);
}

TEST(ProxyErrorResponse, EscapesSlashesQuotesAndControls) {
    corvane::testing::TempHome home;
    auto text = ProxyErrorResponse::openAI("a/b \"q\"\n", "error", 404);
    // The raw text escapes the slash as \/, and the quotes and the newline as well. Parsing it
    // back still gives the original message.
    EXPECT_NE(text.find(R"(a\/b \"q\"\n)"), std::string::npos) << text;
    EXPECT_EQ(boost::json::parse(text).at("error").at("message"), "a/b \"q\"\n");
}

TEST(ProxyErrorResponse, FallbackIsTheFixedText) {
    // The fallback body is fixed text, so only its length, 68 bytes, is checked.
    EXPECT_EQ(std::string(ProxyErrorResponse::fallbackBody).size(), 68u);
}

}  // namespace
