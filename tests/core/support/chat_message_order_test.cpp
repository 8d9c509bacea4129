// The fake provider refuses chat-completions bodies whose tool messages are out of
// place, as strict servers do, so that every suite using it catches such a body.
#include "support/chat_message_order.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane::testing;

constexpr const char* call = R"({"role":"assistant","content":"x","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})";
constexpr const char* twoCalls = R"({"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}]})";
const std::string user = R"({"role":"user","content":"u"})";

std::string list(std::initializer_list<std::string> messages) {
    std::string text = "[";
    for (const auto& message : messages) text += (text.size() > 1 ? "," : "") + message;
    return text + "]";
}

std::string tool(const char* id) { return std::string(R"({"role":"tool","tool_call_id":")") + id + R"(","content":"r"})"; }

struct OrderCase {
    std::string name;
    std::string messages;
    bool accepted;
};

class ChatMessageOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChatMessageOrder, FollowsTheStrictServersRule) {
    const auto& c = GetParam();
    auto fault = chatMessageOrderFault(R"({"model":"m","messages":)" + c.messages + "}");
    EXPECT_EQ(!fault.has_value(), c.accepted) << c.name << ": " << fault.value_or("accepted");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatMessageOrder,
    ::testing::Values(OrderCase{"no_tools", list({user, R"({"role":"assistant","content":"a"})", user}), true},
                      OrderCase{"call_then_result", list({user, call, tool("a"), user}), true},
                      OrderCase{"two_calls_results_in_any_order", list({twoCalls, tool("b"), tool("a")}), true},
                      OrderCase{"empty_tool_calls_need_nothing", list({R"({"role":"assistant","tool_calls":[]})", user}), true},
                      OrderCase{"user_between_call_and_result", list({call, user, tool("a")}), false},
                      OrderCase{"result_without_call", list({user, tool("a")}), false},
                      OrderCase{"call_without_result", list({call}), false},
                      OrderCase{"one_of_two_results_missing", list({twoCalls, tool("a"), user}), false},
                      OrderCase{"result_for_another_id", list({call, tool("z")}), false},
                      OrderCase{"result_twice", list({call, tool("a"), tool("a")}), false},
                      OrderCase{"same_result_for_both_calls", list({twoCalls, tool("a"), tool("a")}), false}),
    [](const auto& info) { return info.param.name; });

TEST(ChatMessageOrderFake, RefusesWith400AndKeepsTheScriptedReplyQueued) {
    TempHome home;
    FakeUpstream upstream;
    upstream.enqueue(FakeReply::json(200, R"({"scripted":true})"));
    auto send = [&](const std::string& messages) {
        const std::string body = R"({"model":"m","messages":)" + messages + "}";
        RawConnection connection(upstream.port());
        connection.send(httpRequest("POST", "/v1/chat/completions",
                                    {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}, body));
        return connection.readResponse();
    };

    auto refused = send(list({user, tool("a")}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    auto error = boost::json::parse(refused->body).at("error");
    EXPECT_EQ(error.at("type"), "invalid_request_error");
    EXPECT_NE(std::string(error.at("message").as_string()).find("role 'tool'"), std::string::npos);

    auto answered = send(list({user, call, tool("a")}));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, R"({"scripted":true})");
    EXPECT_EQ(upstream.requests().size(), 2u);  // the refused body is recorded too
}

}  // namespace
