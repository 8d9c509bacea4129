// Reading JSON-RPC lines and writing answers.
#include "cli/mcp/json_rpc.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <string>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRpcTest, LinesThatAreNotRequestsGetTheirErrorAndAnIdWhereOneCouldBeRead) {
    struct Case {
        std::string line;
        int code;
        std::string id;  // as written in the answer
    };
    const Case cases[] = {
        {"not json", errorCode::parseError, "null"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", errorCode::parseError, "null"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(maxJsonDepth + 1) + "}",
         errorCode::parseError, "null"},
        {std::string(maxLineBytes + 1, ' '), errorCode::parseError, "null"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", errorCode::invalidRequest, "null"},
        {"42", errorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","id":7})", errorCode::invalidRequest, "7"},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", errorCode::invalidRequest, "\"a\""},
        {R"({"id":3,"method":"ping"})", errorCode::invalidRequest, "3"},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", errorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", errorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","id":2,"method":5})", errorCode::invalidRequest, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        const auto message = readMessage(c.line);
        ASSERT_TRUE(std::holds_alternative<ProtocolError>(message));
        const auto& error = std::get<ProtocolError>(message);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(json::write(error.id), c.id);
    }
}

TEST(JsonRpcTest, RequestsKeepTheirIdExactlyAndNotificationsHaveNone) {
    const std::string ids[] = {"0", "-5", "9223372036854775807", "18446744073709551615", "1.5", "1.0", "\"\"",
                               "\"\\u00e9t\\u00e9 \\\"x\\\"\"", "null"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto message = readMessage(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})");
        ASSERT_TRUE(std::holds_alternative<IncomingRequest>(message));
        const auto& request = std::get<IncomingRequest>(message);
        EXPECT_FALSE(request.isNotification);
        EXPECT_EQ(request.method, "tools/list");
        const auto answer = json::parse(resultLine(request.id, boost::json::object()));
        EXPECT_EQ(answer.at("id"), json::parse(id));
        EXPECT_EQ(answer.at("jsonrpc"), "2.0");
    }

    const auto notification = readMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(std::holds_alternative<IncomingRequest>(notification));
    EXPECT_TRUE(std::get<IncomingRequest>(notification).isNotification);
}

TEST(JsonRpcTest, ErrorLinesCarryCodeMessageAndId) {
    EXPECT_EQ(errorLine(nullptr, errorCode::parseError, errorMessage(errorCode::parseError)),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(errorLine("a/b", errorCode::methodNotFound, errorMessage(errorCode::methodNotFound)),
              R"({"jsonrpc":"2.0","id":"a/b","error":{"code":-32601,"message":"Method not found"}})");
}

}  // namespace
}  // namespace corvane::cli::mcp
