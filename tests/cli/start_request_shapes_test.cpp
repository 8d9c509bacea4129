// Bodies of odd shapes through the request adapters of a running `corvane start`: passed on or
// refused, and the proxy keeps serving.
#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/format/base64.hpp"
#include "start_adapters_support.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::EntryRoute;

const std::string model = "shape-model";

std::vector<std::pair<std::string, std::string>> wayloftWithTutor() {
    const std::string envelope =
        R"({"version":1,"backend":"openrouter","consultation_policy":"required",)"
        R"("advisor":{"model":"a/m","max_completion_tokens":100,"max_tool_calls":2},)"
        R"("worker":{"model":"w/m","max_completion_tokens":100,"max_tool_calls":2},"worker_web_access":false})";
    return {{"X-Corvane-Client", "wayloft"},
            {"X-Corvane-Session-ID", "5B0C7F0E-2D3A-4C4B-8E5F-6A7B8C9D0E1F"},
            {"X-Wayloft-Tutor", base64::encodeUrlSafeNoPadding(envelope)}};
}

class StartRequestShapesTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy = testing::startProxyFor(home.root(), "openrouter", upstream.baseURL(), model);
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    }

    // A plain request still goes through.
    void expectStillServing() {
        upstream.clearRequests();
        const auto answer = testing::postTo(proxy.port, "/v1/chat/completions",
                                            testing::clientBody(EntryRoute::chatCompletions, model));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(upstream.requests().size(), 1u);
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
    testing::StartedProxy proxy;
};

// Chat bodies the proxy cannot read as an object are refused before anything goes upstream, as
// is a model that is not a string while an allow-list is set: the provider could read either
// differently and take a model the allow-list never saw.
TEST_F(StartRequestShapesTest, UnreadableChatBodiesAreRefusedBeforeTheProvider) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json {", "Invalid JSON body"},
        {"{\"model\":\"" + model + "\",\"messages\":[{\"role\":\"user\",\"content\":\"\xc3\x28\"}]}",
         "Invalid JSON body"},
        {R"({"model":")" + model + R"(","x":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
         "Invalid JSON body"},
        {"[1,2]", "Invalid JSON body"},
        {R"("hello")", "Invalid JSON body"},
        {"null", "Invalid JSON body"},
        {R"({"model":{"id":"any-model"},"messages":[]})", "Model not allowed"},
        {R"({"model":["any-model"],"messages":[]})", "Model not allowed"},
    };
    upstream.clearRequests();
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body.substr(0, 80));
        const auto answer = testing::postTo(proxy.port, "/v1/chat/completions", body, wayloftWithTutor());
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.body.find(message), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(upstream.requests().empty());
    expectStillServing();
}

// Anthropic Messages requests with a "system" of every JSON shape, and bodies that are not objects.
TEST_F(StartRequestShapesTest, MessagesWithSystemPromptsOfEveryShapeAreTranslatedOrRefused) {
    struct Case {
        std::string system;
        // The system message the provider gets; absent: none, only the user's message.
        std::optional<std::string> systemMessage;
    };
    const std::vector<Case> cases = {
        {R"("You are terse.")", "You are terse."},
        {R"([{"type":"text","text":"You are terse."},{"type":"text","text":"Answer briefly."}])",
         "You are terse.\nAnswer briefly."},
        {R"([])", std::nullopt},
        {R"([1,"two",null])", std::nullopt},
        {R"({"type":"text","text":"an object"})", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"12.5", std::nullopt},
    };
    const auto userMessage = json::parse(R"({"role":"user","content":"hi"})");
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.system);
        upstream.clearRequests();
        const auto body = R"({"model":")" + model + R"(","max_tokens":16,"system":)" + entry.system +
                          R"(,"messages":[{"role":"user","content":"hi"}]})";
        const auto answer = testing::postTo(proxy.port, "/v1/messages", body, wayloftWithTutor());
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto sent = testing::parsedObject(requests.front().body);
        ASSERT_TRUE(sent.contains("messages") && sent.at("messages").is_array()) << requests.front().body;
        boost::json::array expected;
        if (entry.systemMessage) {
            expected.push_back(boost::json::object{{"role", "system"}, {"content", *entry.systemMessage}});
        }
        expected.push_back(userMessage);
        EXPECT_EQ(sent.at("messages"), boost::json::value(expected)) << requests.front().body;
        // The Tutor tools belong to the chat route only; the cache pin is there.
        EXPECT_FALSE(sent.contains("tools")) << requests.front().body;
        EXPECT_TRUE(sent.contains("session_id")) << requests.front().body;
        const auto event = testing::lastJournalEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->record.promptCacheStrategy, "openrouter_session_affinity");
        EXPECT_EQ(event->record.serverToolCalls, std::nullopt);
    }

    for (const std::string body : {"[]", R"("text")", "42", "null", "not json {"}) {
        SCOPED_TRACE(body);
        upstream.clearRequests();
        const auto answer = testing::postTo(proxy.port, "/v1/messages", body, wayloftWithTutor());
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.body.find("Invalid JSON body"), std::string::npos) << answer.body;
        EXPECT_TRUE(upstream.requests().empty());
    }
    expectStillServing();
}

}  // namespace
}  // namespace corvane
