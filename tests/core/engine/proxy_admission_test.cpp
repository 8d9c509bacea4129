// Admission, credential, routing and connection rules as a client sees them on the socket.
#include "core/engine/proxy_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane;
using namespace corvane::testing;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The body limit every config() server gets; the 413 text in the oversized test quotes this value,
// 1000, and the chunked case there sends 500 + 501 = 1001 bytes to pass it by one.
constexpr std::int64_t smallBodyLimit = 1000;

// Builds a loopback listener on port 0, so start() returns the real port. masterKey is the
// credential clients must present when requiresAuth is set; std::nullopt leaves none configured.
ProxyConfiguration config(std::optional<std::string> masterKey, bool requiresAuth) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::openAI};
    settings.upstreamAPIBaseURL = "http://127.0.0.1:9/v1";
    settings.masterKey = std::move(masterKey);
    settings.requiresAuth = requiresAuth;
    settings.maxRequestBodyBytes = smallBodyLimit;
    return ProxyConfiguration(settings);
}

// One row of the socket table: the request to send, the status expected back and, for refusals,
// the error message expected in the JSON body.
struct Case {
    std::string label;
    std::string method;
    std::string target;
    Fields headers;  // "HOST" stands for the listener's own authority
    std::string body;
    int status;
    std::string message;  // empty: not checked
};

Fields withHost(const Fields& fields, std::uint16_t port) {
    Fields result;
    for (const auto& [name, value] : fields) {
        result.emplace_back(name, value == "HOST" ? "127.0.0.1:" + std::to_string(port) : value);
    }
    return result;
}

// Checks the shape shared by every refusal: the status, the server marker header, a JSON content
// type, and a body whose error.code repeats the status. The message is compared only when the row
// gives one. boost::json::parse throws on a body that is not JSON, which fails the test.
void expectError(const RawResponse& response, int status, const std::string& message, const std::string& label) {
    EXPECT_EQ(response.status, status) << label;
    EXPECT_EQ(response.header("X-Corvane-Server"), "1") << label;
    EXPECT_EQ(response.header("Content-Type"), "application/json") << label;
    auto body = boost::json::parse(response.body);
    EXPECT_EQ(body.at("error").at("code").as_int64(), status) << label;
    if (!message.empty()) {
        EXPECT_EQ(body.at("error").at("message").as_string(), message) << label;
    }
}

// Each row runs on a new connection against one server that requires the key "local-key".
TEST(ProxyAdmission, SocketLevelTable) {
    TempHome home;
    ProxyServer server(2);
    auto port = server.start(config("local-key", true));
    const std::string key = "Bearer local-key";
    // The rows also fix the order of the checks. "unknown path without credential" gets 401 rather
    // than 404, so the credential check comes before the path lookup. The Host and browser checks
    // answer before any credential is looked at. /v1/models answers 200 with only a Host header,
    // so it needs no credential here.
    std::vector<Case> cases = {
        {"no host", "GET", "/v1/models", {}, "", 400, "Exactly one Host header is required"},
        {"two hosts", "GET", "/v1/models", {{"Host", "HOST"}, {"Host", "HOST"}}, "", 400,
         "Exactly one Host header is required"},
        {"foreign host", "GET", "/v1/models", {{"Host", "example.com:80"}}, "", 403,
         "Host is not this loopback listener"},
        {"loopback without port", "GET", "/v1/models", {{"Host", "localhost"}}, "", 403, ""},
        {"origin", "GET", "/v1/models", {{"Host", "HOST"}, {"Origin", "http://evil.example"}}, "", 403,
         "Browser-origin requests are not allowed"},
        {"sec-fetch-site", "GET", "/v1/models", {{"Host", "HOST"}, {"Sec-Fetch-Site", "cross-site"}}, "", 403,
         "Browser-origin requests are not allowed"},
        {"other sec-fetch headers pass", "GET", "/v1/models",
         {{"Host", "HOST"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, "", 200, ""},
        {"not json", "POST", "/v1/chat/completions",
         {{"Host", "HOST"}, {"Authorization", key}, {"Content-Type", "text/plain"}}, "{}", 415,
         "Inference requests require application/json"},
        {"no credential", "GET", "/v1/corvane/route", {{"Host", "HOST"}}, "", 401, "Unauthorized"},
        {"wrong credential", "GET", "/v1/corvane/route", {{"Host", "HOST"}, {"Authorization", "Bearer nope"}}, "",
         401, "Unauthorized"},
        {"right credential", "GET", "/v1/corvane/route", {{"Host", "HOST"}, {"X-Api-Key", "local-key"}}, "", 200, ""},
        {"unknown path", "GET", "/v2/whatever", {{"Host", "HOST"}, {"Authorization", key}}, "", 404, "Not found"},
        {"unknown path without credential", "GET", "/v2/whatever", {{"Host", "HOST"}}, "", 401, "Unauthorized"},
        {"model not allowed", "POST", "/v1/chat/completions",
         {{"Host", "HOST"}, {"Authorization", key}, {"Content-Type", "application/json"}},
         R"({"model":"corvane-active"})", 400, "Model not allowed"},
    };
    for (const auto& c : cases) {
        RawConnection client(port);
        client.send(httpRequest(c.method, c.target, withHost(c.headers, port), c.body));
        auto response = client.readResponse();
        ASSERT_TRUE(response) << c.label;
        // A success body is not an error object, so 200 rows check only the status.
        if (c.status == 200) {
            EXPECT_EQ(response->status, 200) << c.label;
        } else {
            expectError(*response, c.status, c.message, c.label);
        }
        // Only the 415 row has a body and a status other than 400. It is refused on its headers,
        // so it must end with a close. The 400 row with a body is judged on that body, which has
        // then been read in full, so its connection stays usable.
        if (!c.body.empty() && c.status != 400) {
            // Refused on its head with a body to come: the body is never read, the connection ends.
            EXPECT_EQ(response->header("Connection"), "close") << c.label;
            EXPECT_TRUE(client.waitClosed(std::chrono::seconds(10))) << c.label;
            continue;
        }
        // Other refusals keep the connection open for the next request.
        client.send(httpRequest("GET", "/v1/models", withHost({{"Host", "HOST"}}, port)));
        // A 200 here shows the refused request left nothing unread on the socket that would spoil
        // the next parse.
        auto next = client.readResponse();
        ASSERT_TRUE(next) << c.label;
        EXPECT_EQ(next->status, 200) << c.label;
    }
}

// With authentication required and no master key configured, no credential can match, so every
// credentialed path is refused. The model list still answers and reports that authentication is
// required.
TEST(ProxyAdmission, AuthenticationRequiredWithoutACredentialRefusesEverything) {
    TempHome home;
    ProxyServer server(1);
    auto port = server.start(config(std::nullopt, true));
    RawConnection client(port);
    // A Bearer prefix with an empty token must not match an absent key.
    client.send(httpRequest("GET", "/v1/corvane/route", withHost({{"Host", "HOST"}, {"Authorization", "Bearer "}}, port)));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    expectError(*response, 401, "Unauthorized", "no key configured");
    client.send(httpRequest("GET", "/v1/models", withHost({{"Host", "HOST"}}, port)));
    auto models = client.readResponse();
    ASSERT_TRUE(models);
    EXPECT_EQ(boost::json::parse(models->body).at("corvane_authentication"), "required");
}

// Three ways past the limit: a declared length one byte over, a large body still being written,
// and chunks whose sum passes it. Each is refused with 413, and the connection is then closed.
TEST(ProxyAdmission, OversizedBodiesGet413AndTheClientReadsItBeforeTheClose) {
    TempHome home;
    ProxyServer server(1);
    auto port = server.start(config(std::nullopt, false));
    const std::string expected = "Request body exceeds maximum size of 1000 bytes";
    Fields json = withHost({{"Host", "HOST"}, {"Content-Type", "application/json"}}, port);
    {
        // Declared one byte over the limit: refused before the body is read.
        RawConnection client(port);
        // 1001 bytes, one over smallBodyLimit.
        client.send(httpRequest("POST", "/v1/chat/completions", json, std::string(smallBodyLimit + 1, 'x')));
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        expectError(*response, 413, expected, "declared");
        EXPECT_TRUE(client.waitClosed());
    }
    {
        // A large declared body that is still being sent.
        RawConnection client(port);
        // 200000 bytes is far past the limit. The client must still read a whole 413 rather than
        // lose it to the close while the body is still being sent.
        client.send(httpRequest("POST", "/v1/chat/completions", json, std::string(200000, 'x')));
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 413);
        EXPECT_TRUE(client.waitClosed());
    }
    {
        // Chunks that add up to one byte over the limit.
        RawConnection client(port);
        Fields chunked = json;
        chunked.emplace_back("Transfer-Encoding", "chunked");
        // Chunk sizes are hex: 0x1f4 = 500 and 0x1f5 = 501. Neither chunk alone passes 1000, but
        // their sum of 1001 does, so the limit is checked on the running total.
        std::string body = "1f4\r\n" + std::string(500, 'a') + "\r\n1f5\r\n" + std::string(501, 'b') + "\r\n0\r\n\r\n";
        // The chunked body is appended raw after headers built with no body of their own.
        client.send(httpRequest("POST", "/v1/chat/completions", chunked) + body);
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        expectError(*response, 413, expected, "chunked");
        EXPECT_TRUE(client.waitClosed());
    }
}

// A second request sent before the first was answered is never read: the first is answered
// in full, with "Connection: close", and then the connection closes. Never neither.
TEST(ProxyAdmission, AnEarlySecondRequestEndsTheConnectionAfterTheFirstAnswer) {
    TempHome home;
    FakeUpstream upstream;
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = UpstreamProvider::openAI};
    settings.upstreamAPIBaseURL = upstream.baseURL();
    settings.upstreamAPIKey = "sk-provider";
    ProxyServer server(1);
    const auto port = server.start(ProxyConfiguration(settings));
    const auto host = withHost({{"Host", "HOST"}, {"Content-Type", "application/json"}}, port);
    const auto models = httpRequest("GET", "/v1/models", host);
    const auto chat = httpRequest("POST", "/v1/chat/completions", host, R"({"model":"m","messages":[]})");
    // The 300 ms before the head keeps the chat exchange open long enough for a second request to
    // arrive while the upstream is still answering.
    auto slow = FakeReply::json(200, chatCompletionBody("m", "first"));
    slow.delayBeforeHead = std::chrono::milliseconds(300);

    // One way of sending a second request before the first is answered. answerHolds is text the
    // first answer's body must contain.
    struct Road {
        const char* name;
        std::string first;
        bool secondWhileUpstreamAnswers;  // else both in one write
        std::string answerHolds;
    };
    const Road roads[] = {
        {"two model lists in one write", models, false, "\"data\""},
        {"a chat and a model list in one write", chat, false, "first"},
        {"a model list while the chat is under way", chat, true, "first"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Only the chat is forwarded upstream, so only chat roads queue the slow reply.
        if (road.first == chat) upstream.enqueue(slow);
        // The upstream's request count before this road, so the wait below counts only this road's
        // own forward.
        const auto asked = upstream.requests().size();
        RawConnection client(port);
        if (road.secondWhileUpstreamAnswers) {
            client.send(road.first);
            // The model list goes out only once the chat has reached the upstream, so it lands
            // mid-exchange rather than in the same read.
            ASSERT_TRUE(upstream.waitForRequests(asked + 1, std::chrono::seconds(5)));
            client.send(models);
        } else {
            client.send(road.first + models);
        }
        auto answer = client.readResponse();
        // ADD_FAILURE with continue, rather than an ASSERT, so the remaining roads still run.
        if (!answer) {
            ADD_FAILURE() << "not answered";
            continue;
        }
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_NE(answer->body.find(road.answerHolds), std::string::npos) << answer->body;
        EXPECT_TRUE(client.waitClosed());
        // No bytes remain after the close, so the second request was never answered.
        EXPECT_EQ(client.readAtLeast(0, std::chrono::milliseconds(0)), "");
    }
}

// Keep-alive rules: HTTP/1.1 without a Connection header stays open across three requests and
// sends no Connection header back. HTTP/1.0, an explicit "Connection: close" and an unparseable
// request line each end the connection after one answer.
TEST(ProxyAdmission, ConnectionLifecycle) {
    TempHome home;
    ProxyServer server(1);
    auto port = server.start(config(std::nullopt, false));
    auto host = withHost({{"Host", "HOST"}}, port);
    {
        RawConnection client(port);
        for (int i = 0; i < 3; ++i) {
            client.send(httpRequest("GET", "/v1/models", host));
            auto response = client.readResponse();
            ASSERT_TRUE(response);
            EXPECT_FALSE(response->header("Connection"));
        }
    }
    {
        RawConnection client(port);
        client.send(httpRequest("GET", "/v1/models", host, "", "HTTP/1.0"));
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(client.waitClosed());
    }
    {
        RawConnection client(port);
        Fields closing = host;
        closing.emplace_back("Connection", "close");
        client.send(httpRequest("GET", "/v1/models", closing));
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(client.waitClosed());
    }
    {
        RawConnection client(port);
        // A request line with no target or version, which is answered with 400 before the close.
        client.send("GARBAGE\r\n\r\n");
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_TRUE(client.waitClosed());
    }
}

}  // namespace
