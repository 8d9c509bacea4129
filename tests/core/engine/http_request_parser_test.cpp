/*
 * Checks the request-head parser: the method, the path without its query, the Content-Length and
 * the headers. Also checks the readers of the stream flag and the model in a request body, the
 * places where a local key is accepted, and the model allow-list. Each test makes a temporary home
 * before calling into the code under test.
 */
#include "core/engine/http_request_parser.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvane;
using namespace corvane::HTTPRequestParser;

// A failed parse is recorded as a test failure but returns an empty request, so std::get never
// throws and the later expectations still run.
ParsedRequest parsed(std::string_view head) {
    auto result = parse(head);
    EXPECT_TRUE(std::holds_alternative<ParsedRequest>(result)) << head;
    return std::holds_alternative<ParsedRequest>(result) ? std::get<ParsedRequest>(result) : ParsedRequest{};
}

TEST(HTTPRequestParser, ParsesHeads) {
    corvane::testing::TempHome home;
    // The head has a double space after the method, a query, a padded length, the same header
    // twice in different case and a line without a colon.
    auto request = parsed("POST  /v1/chat/completions?x=1 HTTP/1.1\r\nContent-Length:  12 \r\nX-A: 1\r\nx-a: 2\r\n"
                          "no colon line\r\n\r\n");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.contentLength, 12);
    // Header names are folded to lower case and the later duplicate wins. The line without a colon
    // is dropped, which leaves 2 headers.
    EXPECT_EQ(request.headers.at("x-a"), "2");
    EXPECT_EQ(request.headers.size(), 2u);

    auto lfOnly = parsed("GET /v1/models HTTP/1.1\nHost: x\n\n");
    EXPECT_EQ(lfOnly.method, "GET");
    EXPECT_EQ(lfOnly.path, "/v1/models");
    // With bare LF line ends, the request line still parses, but no header is kept.
    EXPECT_TRUE(lfOnly.headers.empty());

    // A head without the closing blank line still parses. A trailing letter gives a length of 0,
    // while a sign is kept, so −5 stays −5 and +7 gives 7.
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\nContent-Length: 12a\r\n").contentLength, 0);
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\nContent-Length: -5\r\n").contentLength, -5);
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\nContent-Length: +7\r\n").contentLength, 7);

    EXPECT_EQ(std::get<ParseError>(parse("")), ParseError::emptyHeader);
    EXPECT_EQ(std::get<ParseError>(parse("\r\nGET / HTTP/1.1")), ParseError::emptyHeader);
    EXPECT_EQ(std::get<ParseError>(parse("GET\r\n")), ParseError::invalidRequestLine);
    // A byte not valid in UTF-8 in the target is reported as an empty header, not as a bad request
    // line.
    EXPECT_EQ(std::get<ParseError>(parse("GET /\xff HTTP/1.1\r\n")), ParseError::emptyHeader);
}

TEST(HTTPRequestParser, ReadsBodies) {
    corvane::testing::TempHome home;
    // Only a JSON true or the number 1 counts as streaming. A string "true", a number model, a
    // top-level array, a non-JSON body and 600 nested arrays all give false and no model, without
    // throwing.
    struct Case { std::string body; bool stream; std::optional<std::string> model; };
    std::vector<Case> cases = {
        {R"({"stream":true,"model":"m"})", true, "m"},
        {R"({"stream":1})", true, std::nullopt},
        {R"({"stream":0})", false, std::nullopt},
        {R"({"stream":"true","model":7})", false, std::nullopt},
        {R"([{"stream":true}])", false, std::nullopt},
        {"not json", false, std::nullopt},
        {std::string(600, '[') + std::string(600, ']'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isStreamingRequest(c.body), c.stream) << c.body.substr(0, 40);
        EXPECT_EQ(extractModel(c.body), c.model) << c.body.substr(0, 40);
    }
}

// The key is accepted with or without a "Bearer " prefix and with padding, in any of three
// headers. One matching header is enough even when another header is wrong.
TEST(AuthorizationValidator, AcceptsTheKeyInItsThreePlaces) {
    corvane::testing::TempHome home;
    const std::string key = "sk-local";
    EXPECT_TRUE(AuthorizationValidator::isAuthorized({{"authorization", "Bearer sk-local"}}, key));
    EXPECT_TRUE(AuthorizationValidator::isAuthorized({{"authorization", "sk-local"}}, key));
    EXPECT_TRUE(AuthorizationValidator::isAuthorized({{"x-api-key", " sk-local "}}, key));
    EXPECT_TRUE(AuthorizationValidator::isAuthorized({{"api-key", "sk-local"}}, key));
    EXPECT_TRUE(AuthorizationValidator::isAuthorized({{"authorization", "wrong"}, {"api-key", "sk-local"}}, key));
    // The prefix is case-sensitive, so "bearer" fails. An empty key never authorizes, even against
    // an empty header.
    EXPECT_FALSE(AuthorizationValidator::isAuthorized({{"authorization", "bearer sk-local"}}, key));
    EXPECT_FALSE(AuthorizationValidator::isAuthorized({}, key));
    EXPECT_FALSE(AuthorizationValidator::isAuthorized({{"authorization", ""}}, ""));
}

// An empty allow-list admits any model, including an empty name. Otherwise the match is exact and
// case-sensitive.
TEST(ModelFilter, AnEmptySetAdmitsEverything) {
    corvane::testing::TempHome home;
    EXPECT_TRUE(ModelFilter::isAllowed("", {}));
    EXPECT_TRUE(ModelFilter::isAllowed("a", {"a", "b"}));
    EXPECT_FALSE(ModelFilter::isAllowed("A", {"a", "b"}));
}

}  // namespace
