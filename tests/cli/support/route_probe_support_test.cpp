/*
 * Tests the route-probe helpers: endpoint canonicalisation and comparison, validation of a running
 * route's identity object, and RouteProbeReply, which parses a streamed chat-completion body made
 * of "data:" lines. failureOf runs a body and returns the RouteProbeFailure text, or "(passed)",
 * so each case compares against one of the fixed messages below. chunk builds one data event
 * holding a single choice with the given delta and an optional finish_reason. A reply is accepted
 * only when it ends with a finish reason and a [DONE] marker and has no error chunk or malformed
 * data line.
 */
#include "cli/support/route_probe_support.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"

namespace corvane::cli {
namespace {

// One shared text for any identity member that is missing, has the wrong type, or differs in case
// from the expected provider or model.
constexpr const char* identityMismatch =
    "The running route serves a different provider/model or cannot prove its identity. Apply the selected route.";
constexpr const char* invalidStream = "Invalid streaming response.";
constexpr const char* incompleteStream = "Streaming ended without a completed response.";

std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const RouteProbeFailure& failure) {
        return failure.what();
    }
    return "(passed)";
}

// The expected text when the endpoints differ: the first argument is what the proxy reported and
// the second what the app expects, both quoted as written rather than in canonical form.
std::string mismatch(const std::string& actual, const std::string& expected) {
    return "Endpoint mismatch: Wayloft uses " + actual + ", while the app expects " + expected +
           ". Update the CLI or apply the correct route; no inference was sent.";
}

// Scheme and host are lowercased and trailing slashes, even repeated ones, are dropped. A port is
// dropped only when it is the scheme's default (80 for http, 443 for https), the path keeps its
// case, and an IPv6 literal keeps its brackets. Refused: other schemes, no scheme, userinfo, any
// query or fragment even when empty, an empty host, a space in the host, a non-numeric port and
// empty text.
TEST(RouteProbeSupportTest, CanonicalEndpointNormalisesOnlyWhatNamesTheSameEndpoint) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://localhost:11434/v1", "http://localhost:11434/v1"},
        {"HTTP://LOCALHOST:11434/v1/", "http://localhost:11434/v1"},
        {"https://API.Example.com:443/Path//", "https://api.example.com/Path"},
        {"http://example.com:80/v1", "http://example.com/v1"},
        {"https://example.com:80/v1", "https://example.com:80/v1"},
        {"http://example.com:443/v1", "http://example.com:443/v1"},
        {"https://example.com///", "https://example.com"},
        {"https://example.com", "https://example.com"},
        {"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
        {"ftp://example.com/v1", std::nullopt},
        {"example.com/v1", std::nullopt},
        {"/v1", std::nullopt},
        {"https://user@example.com/v1", std::nullopt},
        {"https://user:pw@example.com/v1", std::nullopt},
        {"https://example.com/v1?", std::nullopt},
        {"https://example.com/v1?a=b", std::nullopt},
        {"https://example.com/v1#", std::nullopt},
        {"https://example.com/v1#top", std::nullopt},
        {"http:///v1", std::nullopt},
        {"http://exa mple.com/v1", std::nullopt},
        {"https://h:x/v1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, canonical] : cases) {
        // The input text is streamed with a failure so the failing case can be found.
        EXPECT_EQ(RouteProbeSupport::canonicalEndpoint(text), canonical) << text;
    }
}

TEST(RouteProbeSupportTest, RequireEndpointPassesEqualFormsAndQuotesBothTextsAsPassed) {
    // These pass because the case of scheme and host and a trailing slash do not count.
    EXPECT_EQ(failureOf([] { RouteProbeSupport::requireEndpoint("http://localhost:11434/v1", "HTTP://LOCALHOST:11434/v1/"); }),
              "(passed)");
    // An explicit 443 on https equals no port.
    EXPECT_EQ(failureOf([] { RouteProbeSupport::requireEndpoint("https://a.example/v1", "https://a.example:443/v1"); }),
              "(passed)");
    // The path keeps its case.
    EXPECT_EQ(failureOf([] { RouteProbeSupport::requireEndpoint("https://a.example/v1", "https://a.example/V1"); }),
              mismatch("https://a.example/v1", "https://a.example/V1"));
    // The mismatch quotes both texts unchanged, the trailing slash included.
    EXPECT_EQ(failureOf([] { RouteProbeSupport::requireEndpoint("http://localhost:11434/v1/", "http://localhost:11434/v2"); }),
              mismatch("http://localhost:11434/v1/", "http://localhost:11434/v2"));
    // Identical texts without a canonical form do not pass.
    EXPECT_EQ(failureOf([] { RouteProbeSupport::requireEndpoint("https://a.example/v1?", "https://a.example/v1?"); }),
              mismatch("https://a.example/v1?", "https://a.example/v1?"));
}

TEST(RouteProbeSupportTest, ValidateIdentityChecksEachMemberInOrder) {
    const auto identity = [](const char* text) { return json::parse(text).as_object(); };
    // A matching identity returns its session_id. Extra members are ignored, and the endpoint is
    // compared in canonical form, so the proxy's trailing slash passes.
    EXPECT_EQ(RouteProbeSupport::validateIdentity(
                  identity(R"({"provider":"ollama","model":"m1","endpoint":"http://localhost:11434/v1/",)"
                           R"("session_id":"S","extra":[1]})"),
                  "ollama", "m1", "http://localhost:11434/v1"),
              "S");

    // In order: empty, provider and model each differing only in case, endpoint missing or not a
    // string, session_id empty or not a string, and model not a string. Each gives the
    // identity-mismatch text, not the endpoint mismatch.
    const char* refused[] = {
        R"({})",
        R"({"provider":"Ollama","model":"m1","endpoint":"http://localhost:11434/v1","session_id":"S"})",
        R"({"provider":"ollama","model":"M1","endpoint":"http://localhost:11434/v1","session_id":"S"})",
        R"({"provider":"ollama","model":"m1","session_id":"S"})",
        R"({"provider":"ollama","model":"m1","endpoint":7,"session_id":"S"})",
        R"({"provider":"ollama","model":"m1","endpoint":"http://localhost:11434/v1","session_id":""})",
        R"({"provider":"ollama","model":"m1","endpoint":"http://localhost:11434/v1","session_id":1})",
        R"({"provider":"ollama","model":["m1"],"endpoint":"http://localhost:11434/v1","session_id":"S"})",
    };
    for (const char* text : refused) {
        EXPECT_EQ(failureOf([&] { RouteProbeSupport::validateIdentity(identity(text), "ollama", "m1",
                                                                      "http://localhost:11434/v1"); }),
                  identityMismatch)
            << text;
    }
    // A wrong endpoint is reported as the endpoint mismatch, the proxy's text first.
    EXPECT_EQ(failureOf([&] {
                  RouteProbeSupport::validateIdentity(
                      identity(R"({"provider":"ollama","model":"m1","endpoint":"http://127.0.0.1:9/v1","session_id":"S"})"),
                      "ollama", "m1", "http://localhost:11434/v1");
              }),
              mismatch("http://127.0.0.1:9/v1", "http://localhost:11434/v1"));
}

// Example: chunk("{\"content\":\"ok\"}", "stop") yields data:
// {"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]} followed by a blank
// line; with no finish the finish_reason member is left out.
std::string chunk(const std::string& delta, const char* finish = nullptr) {
    std::string text = R"(data: {"choices":[{"index":0,"delta":)" + delta;
    if (finish) text += std::string(R"(,"finish_reason":")") + finish + "\"";
    return text + "}]}\n\n";
}

TEST(RouteProbeReplyTest, ReadsContentFinishReasonAndTheAssistantMessage) {
    // content, finishReason and toolCalls come from the merged deltas, and a reply without tool
    // calls gives an assistant message of only role and content.
    const RouteProbeReply reply(chunk(R"({"content":"ok"})", "stop") + "data: [DONE]\n\n");
    EXPECT_EQ(reply.content(), "ok");
    EXPECT_EQ(reply.finishReason(), "stop");
    EXPECT_TRUE(reply.toolCalls().empty());
    EXPECT_EQ(json::write(reply.assistantMessage(), json::machineReadable), R"({"content":"ok","role":"assistant"})");

    // Reasoning joins into one text; comments, event lines and "data:[DONE]" without a space.
    const RouteProbeReply reasoned(": keep-alive\nevent: message\n" + chunk(R"({"reasoning_content":"thin"})") +
                                   chunk(R"({"reasoning_content":"king","content":null})") +
                                   chunk(R"({"content":"A"})", "stop") + "data:[DONE]");
    EXPECT_EQ(json::write(reasoned.assistantMessage(), json::machineReadable),
              R"({"content":"A","reasoning_content":"thinking","role":"assistant"})");
}

TEST(RouteProbeReplyTest, MergesToolCallFragmentsByIndex) {
    // Both fragments carry index 0, so they merge: id, type and name come from the first, and the
    // two arguments texts join into one JSON string.
    const RouteProbeReply reply(
        chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"corvane_route_probe","arguments":"{\"val"}}]})") +
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"ue\":\"ok\"}"}}]})", "tool_calls") +
        "data: [DONE]\n\n");
    ASSERT_EQ(reply.toolCalls().size(), 1u);
    EXPECT_EQ(json::write(reply.toolCalls()[0], json::machineReadable),
              R"({"function":{"arguments":"{\"value\":\"ok\"}","name":"corvane_route_probe"},"id":"call_1","type":"function"})");
    // The assistant message carries the merged calls as its tool_calls array, in the same order.
    EXPECT_EQ(json::write(reply.assistantMessage().at("tool_calls"), json::machineReadable),
              "[" + json::write(reply.toolCalls()[0], json::machineReadable) + "]");

    // No index means 0; index 1 before 0 still sorts 0 first; a non-text "arguments" replaces.
    const RouteProbeReply two(chunk(R"({"tool_calls":[{"index":1,"id":"b"},{"id":"a","function":{"arguments":"x"}}]})") +
                              chunk(R"({"tool_calls":[{"function":{"arguments":"y"}},{"index":1,"function":{"arguments":3}}]})",
                                    "tool_calls") +
                              "data: [DONE]\n");
    ASSERT_EQ(two.toolCalls().size(), 2u);
    EXPECT_EQ(json::write(two.toolCalls()[0], json::machineReadable),
              R"({"function":{"arguments":"xy"},"id":"a","type":"function"})");
    EXPECT_EQ(json::write(two.toolCalls()[1], json::machineReadable),
              R"({"function":{"arguments":3},"id":"b","type":"function"})");
}

TEST(RouteProbeReplyTest, RefusesUnusableAndIncompleteStreams) {
    const std::string good = chunk(R"({"content":"ok"})", "stop");
    // Empty or comment-only bodies, a body without [DONE], and [DONE] without any finish reason
    // are all incomplete. Data lines that are empty, not JSON, not an object, without a choices
    // array, or with a non-object choice are invalid, as is any error member, even null.
    const std::pair<std::string, const char*> cases[] = {
        {"", incompleteStream},
        {"event: x\n: comment\n", incompleteStream},
        {good, incompleteStream},
        {chunk(R"({"content":"ok"})") + "data: [DONE]\n", incompleteStream},
        // An error chunk fails the reply even after good ones, and even after [DONE].
        {good + R"(data: {"error":{"message":"boom"}})" "\n" "data: [DONE]\n", invalidStream},
        {good + "data: [DONE]\n" + R"(data: {"error":null})" "\n", invalidStream},
        {good + "data:\n" + "data: [DONE]\n", invalidStream},
        {good + "data: {}\ndata: [DONE]\n", invalidStream},
        {good + "data: [1]\ndata: [DONE]\n", invalidStream},
        {good + "data: {\"id\":1}\ndata: [DONE]\n", invalidStream},
        {good + "data: {\"choices\":[1]}\ndata: [DONE]\n", invalidStream},
        {good + "data: {\"choices\":{}}\ndata: [DONE]\n", invalidStream},
        {good + "data: not json\ndata: [DONE]\n", invalidStream},
        // CRLF does not end a line: two data lines become one unreadable line.
        {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\ndata: [DONE]\r\n\r\n", invalidStream},
    };
    for (const auto& [body, expected] : cases) {
        // Building the reply is the whole check; the object is not used otherwise.
        EXPECT_EQ(failureOf([&] { RouteProbeReply reply(body); }), expected) << body;
    }
}

TEST(RouteProbeReplyTest, ToleratesEmptyChoicesOddDeltasAndInvalidUtf8) {
    // Tolerated: an empty choices array, a delta that is not an object, a null finish reason,
    // non-object tool_calls entries, and spaces around the [DONE] line. Content from every choice
    // in a chunk is joined. The later "stop" replaces "length", so the last finish reason wins.
    const RouteProbeReply reply(std::string("data: {\"choices\":[]}\n") +
                                "data: {\"choices\":[{\"delta\":\"x\",\"finish_reason\":null}]}\n" +
                                "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\",\"tool_calls\":[1]}},"
                                "{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"length\"}]}\n" +
                                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n" +
                                "  data: [DONE]  \n");
    // The invalid byte 0xff is replaced by the UTF-8 replacement character, bytes EF BF BD, rather
    // than refusing the reply.
    EXPECT_EQ(reply.content(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(reply.finishReason(), "stop");
    EXPECT_TRUE(reply.toolCalls().empty());
}

}  // namespace
}  // namespace corvane::cli
