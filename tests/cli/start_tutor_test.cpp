// The Tutor server tools through `corvane start`: which requests get the advisor and the worker,
// what the provider receives, how their nested calls land on the request record, and what a
// malformed Tutor header does to a running proxy.
#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/format/base64.hpp"
#include "start_adapters_support.hpp"
#include "support/temp_home.hpp"

namespace corvane {

namespace {

using testing::EntryRoute;

// The model every proxy in this file is started with and that every chat body names, so upstream
// bodies can be compared against it.
const std::string model = "tutor-model";
// A well-formed UUID; the "wayloft with an invalid session" case swaps it for "not-a-uuid" and
// expects the Tutor header to be ignored there.
const std::string session = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

// Attribution headers alone, with no Tutor envelope; tests append "X-Wayloft-Tutor" to the
// returned vector when they want one.
std::vector<std::pair<std::string, std::string>> attributedAs(const std::string& client) {
    return {{"X-Corvane-Client", client}, {"X-Corvane-Session-ID", session}};
}

// Builds a version-1 OpenRouter envelope as text; `extra` is pasted just before the closing brace,
// so it must start with a comma, as in `,"upstream_timeout_seconds":1`. With the defaults the text
// ends in `"worker_web_access":true}`, which the "web access as text" case relies on when it cuts
// the last five characters.
std::string envelopeJSON(const std::string& policy = "automatic", bool webAccess = true,
                         const std::string& extra = "") {
    return R"({"version":1,"backend":"openrouter","consultation_policy":")" + policy +
           R"(","advisor":{"model":"advisor/model","max_completion_tokens":2048,"max_tool_calls":3},)"
           R"("worker":{"model":"worker/model","max_completion_tokens":4096,"max_tool_calls":7},)"
           R"("worker_web_access":)" +
           (webAccess ? "true" : "false") + extra + "}";
}

// The proxy is expected to read the header as URL-safe Base64 without padding, so every valid
// envelope goes through this encoder.
std::string tutorHeader(const std::string& json) { return base64::encodeUrlSafeNoPadding(json); }

// The exact advisor tool the proxy should add for the envelope from envelopeJSON: only the
// advisor's model and max_completion_tokens (2048) are carried over; the envelope's advisor
// max_tool_calls of 3 does not appear.
const boost::json::value advisorTool = json::parse(
    R"({"type":"openrouter:advisor","parameters":{"name":"Tutor","model":"advisor/model",)"
    R"("instructions":"Act as Wayloft Tutor: challenge assumptions, identify correctness and safety risks, and return concise, actionable guidance. Do not attempt to re-enter Tutor.",)"
    R"("forward_transcript":false,"max_completion_tokens":2048}})");

// The worker tool expected for the same envelope, carrying the worker's model, 4096 completion
// tokens and 7 tool calls.
boost::json::value workerTool(bool webAccess) {
    auto tool = json::parse(
        R"({"type":"openrouter:subagent","parameters":{"model":"worker/model",)"
        R"("instructions":"Act as a focused Wayloft Tutor worker. Complete only the self-contained task description, preserve its constraints, and return the requested outcome without assuming parent-conversation context.",)"
        R"("max_completion_tokens":4096,"max_tool_calls":7}})");
    // With web access the worker gets a single `openrouter:web_search` tool under its parameters;
    // without it the parameters have no "tools" key at all.
    if (webAccess) {
        tool.as_object()["parameters"].as_object()["tools"] =
            boost::json::array{boost::json::object{{"type", "openrouter:web_search"}}};
    }
    return tool;
}

// The client's own function tool as chatBodyWithTools writes it; it is expected first and
// unchanged in the forwarded tools.
const boost::json::value functionTool =
    json::parse(R"({"type":"function","function":{"name":"read_file","parameters":{"type":"object"}}})");

// A chat body with a function tool and a client-made advisor tool that the proxy must drop.
std::string chatBodyWithTools(const std::string& messages = R"([{"role":"system","content":"s"},{"role":"user","content":"hi"}])",
                              bool stream = false) {
    // The body holds the client's function tool and a client-made `openrouter:advisor` tool;
    // "stream":true is inserted only when streaming is asked for.
    return R"({"model":")" + model + R"(",)" + (stream ? R"("stream":true,)" : "") +
           R"("tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object"}}},)"
           R"({"type":"openrouter:advisor","parameters":{"model":"client/own"}}],"messages":)" +
           messages + "}";
}

// One round trip: what the client got back, the single request the fake upstream saw, and the
// journal event written for it.
struct Exchange {
    testing::RawResponse answer;
    testing::RecordedRequest received;
    SessionReportEvent event;
};

class StartTutorTest : public ::testing::Test {
protected:
    // Headers are taken by value because they are moved into postTo. Every call expects a 200,
    // exactly one upstream request and exactly one new journal event.
    Exchange send(const testing::StartedProxy& proxy, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers,
                  EntryRoute route = EntryRoute::chatCompletions) {
        // Cleared first so requests() below holds only this exchange's upstream request.
        upstream.clearRequests();
        // Counting before and after proves this request added one journal event, so
        // lastJournalEvent below belongs to it.
        const auto before = testing::journalEventCount();
        Exchange exchange;
        exchange.answer = testing::postTo(proxy.port, testing::routeName(route), body, std::move(headers));
        EXPECT_EQ(exchange.answer.status, 200) << exchange.answer.body;
        const auto requests = upstream.requests();
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(testing::journalEventCount(), before + 1);
        const auto event = testing::lastJournalEvent();
        // Throws instead of returning a half-filled Exchange, so callers never read
        // requests.front() from an empty list or dereference a missing event.
        if (requests.size() != 1 || !event) throw std::runtime_error("the request did not go through");
        exchange.received = requests.front();
        exchange.event = *event;
        return exchange;
    }

    // Prompt caching defaults to "off"; the receipts test passes "auto". A proxy that did not
    // start ends the test here rather than letting later posts go to a dead port.
    testing::StartedProxy start(const std::string& provider, const std::string& promptCaching = "off") {
        auto proxy = testing::startProxyFor(home.root(), provider, upstream.baseURL(), model, promptCaching);
        EXPECT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
        if (!proxy.running()) throw std::runtime_error("the proxy did not start");
        return proxy;
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
};

// For each case the expected tools are the client's function tool followed by the proxy's advisor
// and worker; the client's own advisor tool is gone.
TEST_F(StartTutorTest, AValidHeaderFromWayloftOnOpenRouterPutsTheProxysToolsInPlaceOfTheReservedOnes) {
    auto proxy = start("openrouter");
    struct Case {
        const char* name;
        std::string envelope;
        std::string messages;
        bool webAccess;
        // True only when the proxy should force the advisor through tool_choice.
        bool setsToolChoice;
    };
    const std::string systemAndUser = R"([{"role":"system","content":"s"},{"role":"user","content":"hi"}])";
    // A conversation that already ran a tool round: an assistant tool call and its tool result
    // follow the user message.
    const std::string afterToolRound =
        R"([{"role":"user","content":"hi"},{"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function","function":{"name":"read_file","arguments":"{}"}}]},{"role":"tool","tool_call_id":"t1","content":"x"}])";
    // Only "required" on a first round forces the advisor; after a tool round the same policy sets
    // no tool_choice, and "automatic" never does.
    const std::vector<Case> cases = {
        {"automatic policy, web access", envelopeJSON("automatic", true), systemAndUser, true, false},
        {"required policy on the first round", envelopeJSON("required", false), systemAndUser, false, true},
        {"required policy after a tool round", envelopeJSON("required", true), afterToolRound, true, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto headers = attributedAs("wayloft");
        headers.emplace_back("X-Wayloft-Tutor", tutorHeader(entry.envelope));
        const auto exchange = send(proxy, chatBodyWithTools(entry.messages), headers);

        const auto body = testing::parsedObject(exchange.received.body);
        ASSERT_TRUE(body.contains("tools")) << exchange.received.body;
        // workerTool(true) versus workerTool(false) checks that worker_web_access alone decides
        // the web_search tool.
        const boost::json::array expectedTools{functionTool, advisorTool, workerTool(entry.webAccess)};
        EXPECT_EQ(body.at("tools"), boost::json::value(expectedTools)) << exchange.received.body;
        if (entry.setsToolChoice) {
            ASSERT_TRUE(body.contains("tool_choice")) << exchange.received.body;
            EXPECT_EQ(body.at("tool_choice"), json::parse(R"({"type":"openrouter:advisor"})"));
        } else {
            EXPECT_FALSE(body.contains("tool_choice")) << exchange.received.body;
        }
        EXPECT_EQ(body.at("model"), model.c_str());
        // Messages go upstream unchanged; only tools and tool_choice are rewritten.
        EXPECT_EQ(body.at("messages"), json::parse(entry.messages));
        // The envelope and the attribution are for the proxy alone.
        EXPECT_EQ(exchange.received.headerCount("X-Wayloft-Tutor"), 0u);
        EXPECT_EQ(exchange.received.headerCount("X-Corvane-Client"), 0u);
        // Accepted: the exchange is accounted, here without nested calls.
        EXPECT_EQ(exchange.event.record.serverToolCalls, std::vector<TutorServerToolReceipt>{});
        EXPECT_EQ(exchange.event.source, "wayloft");
    }
    EXPECT_EQ(proxy.process->terminate(), 0);
}

// Each case sends the same body without and then with a valid "required" envelope and expects
// byte-identical upstream bodies, so the header changes nothing for another client, no or invalid
// attribution, another provider, or the Anthropic Messages route.
TEST_F(StartTutorTest, AnotherClientOrProviderOrRouteLeavesTheBodyAsWithoutTheHeader) {
    auto openRouter = start("openrouter");
    // Two proxies share one fake upstream; each case's `proxy` pointer picks which one is posted
    // to.
    auto openAI = start("openai");
    struct Case {
        const char* name;
        const testing::StartedProxy* proxy;
        EntryRoute route;
        std::vector<std::pair<std::string, std::string>> attribution;
    };
    const std::vector<Case> cases = {
        {"another client", &openRouter, EntryRoute::chatCompletions, attributedAs("fernhold")},
        {"no attribution", &openRouter, EntryRoute::chatCompletions, {}},
        {"wayloft with an invalid session", &openRouter, EntryRoute::chatCompletions,
         {{"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", "not-a-uuid"}}},
        {"another provider", &openAI, EntryRoute::chatCompletions, attributedAs("wayloft")},
        {"Anthropic Messages on openrouter", &openRouter, EntryRoute::anthropicMessages, attributedAs("wayloft")},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The Anthropic route gets its own client body, since chatBodyWithTools is a
        // chat-completions body.
        const auto body = entry.route == EntryRoute::chatCompletions
                              ? chatBodyWithTools()
                              : testing::clientBody(EntryRoute::anthropicMessages, model);
        const auto without = send(*entry.proxy, body, entry.attribution, entry.route);
        auto headers = entry.attribution;
        headers.emplace_back("X-Wayloft-Tutor", tutorHeader(envelopeJSON("required")));
        const auto with = send(*entry.proxy, body, headers, entry.route);

        EXPECT_EQ(with.received.body, without.received.body);
        EXPECT_EQ(with.received.headerCount("X-Wayloft-Tutor"), 0u);
        // Checked apart from the body equality so the test fails plainly if the worker tool ever
        // appears here.
        EXPECT_EQ(with.received.body.find("openrouter:subagent"), std::string::npos) << with.received.body;
        EXPECT_EQ(with.event.record.serverToolCalls, std::nullopt);
        EXPECT_EQ(without.event.record.serverToolCalls, std::nullopt);
    }
    EXPECT_EQ(openRouter.process->terminate(), 0);
    EXPECT_EQ(openAI.process->terminate(), 0);
}

// One proxy serves three queued replies in order: buffered, streamed, then buffered again without
// a Tutor header.
TEST_F(StartTutorTest, NestedCallsInBufferedAndStreamedAnswersBecomeReceiptsOnTheRecord) {
    // Started with prompt caching "auto", unlike the other tests.
    auto proxy = start("openrouter", "auto");
    auto headers = attributedAs("wayloft");
    headers.emplace_back("X-Wayloft-Tutor", tutorHeader(envelopeJSON()));

    // Buffered: an advisor call with its result among the messages, and a typed worker result.
    const std::string buffered =
        R"({"id":"gen-1","object":"chat.completion","model":"tutor-model","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"done","tool_calls":[{"id":"c1","type":"function",)"
        R"("function":{"name":"openrouter_advisor","arguments":"{}"}}]},"finish_reason":"stop"}],)"
        R"("messages":[{"role":"tool","tool_call_id":"c1","content":"{\"status\":\"completed\",)"
        R"(\"advice\":\"check the bounds\",\"model\":\"m1\",\"usage\":{\"prompt_tokens\":10,)"
        R"(\"completion_tokens\":5,\"cost\":0.002}}"}],)"
        R"("output":[{"type":"openrouter:subagent","call_id":"c2","status":"failed","model":"m2",)"
        R"("usage":{"input_tokens":7,"output_tokens":3}}],)"
        R"("usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})";
    // The fake upstream answers the next request with this JSON body.
    upstream.enqueue(testing::FakeReply::json(200, buffered));
    const auto first = send(proxy, chatBodyWithTools(), headers);
    // The advisor receipt comes from the tool message answering call c1: status "completed" is
    // recorded as "ok", with prompt and completion tokens 10 and 5 and cost 0.002. The worker
    // receipt comes from the typed output item c2: "failed" becomes "error", tokens 7 and 3 come
    // from input_tokens and output_tokens, and there is no cost.
    const std::vector<TutorServerToolReceipt> bufferedReceipts{
        {"c1", "advisor", "ok", "m1", 10, 5, 0.002},
        {"c2", "worker", "error", "m2", 7, 3, std::nullopt},
    };
    EXPECT_EQ(first.event.record.serverToolCalls, bufferedReceipts);
    EXPECT_EQ(first.event.record.wasStreaming, false);

    // Streamed: the worker's name arrives in two pieces, its result in two content deltas.
    const std::vector<std::string> lines = {
        R"(data: {"id":"g","model":"tutor-model","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"c3","function":{"name":"openrouter_"}}]}}]})",
        R"(data: {"id":"g","model":"tutor-model","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"subagent__2"}}]}}]})",
        R"(data: {"id":"g","model":"tutor-model","choices":[{"index":0,"delta":{"role":"tool","tool_call_id":"c3","content":"{\"status\":\"ok\",\"outcome\":\"patched\","}}]})",
        R"(data: {"id":"g","model":"tutor-model","choices":[{"index":0,"delta":{"role":"tool","content":"\"model\":\"w1\",\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}"}}]})",
        R"(data: {"id":"g","model":"tutor-model","choices":[{"index":0,"delta":{"role":"assistant","content":"all done"},"finish_reason":"stop"}]})",
        testing::chatUsageLine("tutor-model", 20, 8),
        "data: [DONE]",
    };
    // The lines are sent as an event stream. The two name pieces "openrouter_" and "subagent__2"
    // must be joined before the call reads as a worker, and the two tool content deltas only form
    // valid JSON once joined.
    upstream.enqueue(testing::FakeReply::eventStream(lines));
    const auto second = send(proxy, chatBodyWithTools(R"([{"role":"user","content":"hi"}])", true), headers);
    // Receipt from the joined result: "ok", model w1, 4 and 2 tokens, no cost since the usage has
    // none.
    const std::vector<TutorServerToolReceipt> streamedReceipts{{"c3", "worker", "ok", "w1", 4, 2, std::nullopt}};
    EXPECT_EQ(second.event.record.serverToolCalls, streamedReceipts);
    EXPECT_EQ(second.event.record.wasStreaming, true);
    // The stream reached the client as the provider sent it.
    EXPECT_NE(second.answer.body.find("all done"), std::string::npos) << second.answer.body;

    // The same answers for a request the tools were not accepted for leave no receipts.
    upstream.enqueue(testing::FakeReply::json(200, buffered));
    // The same reply as the first request, but with no Tutor header, so the nested calls in it
    // must not be recorded.
    const auto unaccepted = send(proxy, chatBodyWithTools(), attributedAs("wayloft"));
    EXPECT_EQ(unaccepted.event.record.serverToolCalls, std::nullopt);
    EXPECT_EQ(proxy.process->terminate(), 0);
}

// The envelope's `upstream_timeout_seconds` of 1 is the only limit expected to cut the wait short
// against a provider that never answers.
TEST_F(StartTutorTest, TheEnvelopesTimeOutReplacesTheConfiguredOneForThatRequest) {
    auto proxy = start("openrouter");
    auto headers = attributedAs("wayloft");
    headers.emplace_back("X-Wayloft-Tutor", tutorHeader(envelopeJSON("automatic", true,
                                                                     R"(,"upstream_timeout_seconds":1)")));
    // The provider never answers; the one-second limit of the envelope ends the wait.
    upstream.enqueue(testing::FakeReply::silent());
    const auto answer = testing::postTo(proxy.port, "/v1/chat/completions", chatBodyWithTools(), headers);
    // Any server error is accepted, as the exact status for a timed-out provider is not pinned
    // here.
    EXPECT_GE(answer.status, 500) << answer.body;
    // The failure is recorded once its answer is out.
    std::optional<SessionReportEvent> event;
    // Polls up to 1500 times at 20 ms, about 30 seconds, because the journal event is written
    // after the client's answer. The home is fresh, so no other event can be found first.
    for (int attempt = 0; attempt < 1500 && !event; ++attempt) {
        event = testing::lastJournalEvent();
        if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->record.upstreamFailure.has_value());
    // The proxy still serves.
    const auto after = send(proxy, chatBodyWithTools(), attributedAs("wayloft"));
    EXPECT_EQ(after.answer.status, 200);
    EXPECT_EQ(proxy.process->terminate(), 0);
}

// Headers the proxy must read as absent: the request goes on as if none had been sent.
struct BadHeaderCase {
    const char* name;
    std::string value;
};

// Returns a valid envelope of exactly encodedLength*3/4 bytes by padding a "note" string with 'x'.
// For 8192 that is 6144 bytes, which encode to 8192 characters; for 8196, 6147 bytes encode to
// 8196. The subtraction is unsigned, so jsonLength must be at least base.size()+1.
std::string paddedEnvelope(std::size_t encodedLength) {
    // URL-safe Base64 without padding turns n bytes into ceil(4n/3) characters.
    const std::size_t jsonLength = encodedLength * 3 / 4;
    const std::string base = envelopeJSON("required", true, R"(,"note":")");
    // Dropping base's last character removes the closing brace after the opened note string; the
    // x's and `"}` then close it, for a total length of jsonLength.
    return base.substr(0, base.size() - 1) + std::string(jsonLength - base.size() - 1, 'x') + "\"}";
}

std::vector<BadHeaderCase> badHeaderCases() {
    // Most cases start from this valid text and swap one prefix or value, so each one differs from
    // an accepted envelope in one way.
    const std::string valid = envelopeJSON("required");
    return {
        {"over 8192 bytes", tutorHeader(paddedEnvelope(8196))},
        {"not Base64", "not*base64!"},
        {"standard Base64 with a stray character", base64::encode(valid) + "%"},
        {"not JSON", tutorHeader("this is not JSON")},
        {"a JSON array", tutorHeader("[1,2,3]")},
        {"version as text", tutorHeader(R"({"version":"1")" + valid.substr(std::string(R"({"version":1)").size()))},
        {"version 2", tutorHeader(R"({"version":2)" + valid.substr(std::string(R"({"version":1)").size()))},
        {"web access as text", tutorHeader(envelopeJSON("required", true).substr(0, valid.size() - 5) + R"("yes"})")},
        {"fractional tool calls",
         tutorHeader(R"({"version":1,"backend":"openrouter","consultation_policy":"required",)"
                     R"("advisor":{"model":"a","max_completion_tokens":10,"max_tool_calls":2.5},)"
                     R"("worker":{"model":"w","max_completion_tokens":10,"max_tool_calls":2},"worker_web_access":false})")},
        {"policy in capitals", tutorHeader(envelopeJSON("Required"))},
        {"zero time-out", tutorHeader(envelopeJSON("required", true, R"(,"upstream_timeout_seconds":0)"))},
        {"missing worker", tutorHeader(R"({"version":1,"backend":"openrouter","consultation_policy":"required",)"
                                       R"("advisor":{"model":"a","max_completion_tokens":10,"max_tool_calls":2},)"
                                       R"("worker_web_access":false})")},
        {"another backend", tutorHeader(R"({"version":1,"backend":"bespoke")" +
                                        valid.substr(std::string(R"({"version":1,"backend":"openrouter")").size()))},
        {"empty", ""},
    };
}

// Each bad header must give the same upstream body as a request sent with no header, and nullopt
// receipts rather than an empty list.
TEST_F(StartTutorTest, MalformedHeadersAreReadAsAbsentAndTheProxyKeepsServing) {
    auto proxy = start("openrouter");
    const auto body = chatBodyWithTools();
    // The reference request carries attribution but no envelope, which is what every bad case must
    // match.
    const auto reference = send(proxy, body, attributedAs("wayloft"));
    for (const auto& entry : badHeaderCases()) {
        SCOPED_TRACE(entry.name);
        auto headers = attributedAs("wayloft");
        headers.emplace_back("X-Wayloft-Tutor", entry.value);
        const auto exchange = send(proxy, body, headers);
        EXPECT_EQ(exchange.received.body, reference.received.body);
        EXPECT_EQ(exchange.received.headerCount("X-Wayloft-Tutor"), 0u);
        EXPECT_EQ(exchange.event.record.serverToolCalls, std::nullopt);
    }
    EXPECT_EQ(proxy.process->terminate(), 0);
}

// The other side of the limit: 8192 characters is still read, while 8196 characters in
// badHeaderCases is not.
TEST_F(StartTutorTest, AnEnvelopeOfExactly8192BytesIsStillRead) {
    auto proxy = start("openrouter");
    const auto value = tutorHeader(paddedEnvelope(8192));
    // Confirms that paddedEnvelope's arithmetic hit the limit exactly before the proxy is tested
    // on it.
    ASSERT_EQ(value.size(), 8192u);
    auto headers = attributedAs("wayloft");
    headers.emplace_back("X-Wayloft-Tutor", value);
    const auto exchange = send(proxy, chatBodyWithTools(), headers);
    const auto body = testing::parsedObject(exchange.received.body);
    ASSERT_TRUE(body.contains("tools")) << exchange.received.body;
    EXPECT_EQ(body.at("tools"), boost::json::value(boost::json::array{functionTool, advisorTool, workerTool(true)}));
    EXPECT_EQ(exchange.event.record.serverToolCalls, std::vector<TutorServerToolReceipt>{});
    EXPECT_EQ(proxy.process->terminate(), 0);
}

// Accepted, but a body the tools cannot go into: forwarded as it came, and still accounted.
TEST_F(StartTutorTest, BodiesThatCannotTakeTheToolsPassUnchangedAndAreStillAccounted) {
    // Each body is sent without and then with a valid envelope. The tools field is not an array of
    // objects, so the proxy adds no tools, but the empty receipt list shows the request was still
    // accepted.
    auto proxy = start("openrouter");
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"tools is text", R"({"model":"tutor-model","tools":"none","messages":[{"role":"user","content":"hi"}]})"},
        {"tools is null", R"({"model":"tutor-model","tools":null,"messages":[{"role":"user","content":"hi"}]})"},
        {"a tool is not an object",
         R"({"model":"tutor-model","tools":[1],"messages":[{"role":"user","content":"hi"}]})"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        auto headers = attributedAs("wayloft");
        const auto without = send(proxy, body, headers);
        headers.emplace_back("X-Wayloft-Tutor", tutorHeader(envelopeJSON("required")));
        const auto with = send(proxy, body, headers);
        EXPECT_EQ(with.received.body, without.received.body);
        // No advisor tool may be added to the body, even under the "required" policy.
        EXPECT_EQ(with.received.body.find("openrouter:advisor"), std::string::npos) << with.received.body;
        EXPECT_EQ(with.event.record.serverToolCalls, std::vector<TutorServerToolReceipt>{});
    }
    EXPECT_EQ(proxy.process->terminate(), 0);
}

}  // namespace
}  // namespace corvane
