#pragma once
// Scripted provider answers for the Anthropic Messages route: a chat-completions
// answer that speaks text and then calls a tool (buffered, or streamed with the
// arguments in several fragments and a closing usage chunk), and a provider's own
// Anthropic endpoint that the passthrough road reaches.
#include "support/fake_upstream.hpp"

#include <string>
#include <vector>

namespace corvane::testing {

struct ToolCallScript {
    std::string model = "fake-model";
    std::string text = "Let me check the weather.";
    std::string toolCallID = "call_weather_1";
    std::string toolName = "get_weather";
    // Joined they form the arguments object.
    std::vector<std::string> argumentFragments = {R"({"city")", R"(: "Par)", R"(is", "unit")", R"(: "celsius"})"};
    int promptTokens = 21;
    int completionTokens = 13;
    // Extra fields for a Gemini tool call: "extra_content"."google"."thought_signature".
    std::string thoughtSignature;
};

// Buffered chat completion: text, then the whole tool call, finish reason "tool_calls", usage.
std::string chatToolCallBody(const ToolCallScript& script);
// "data: ..." lines: the text in two pieces, the tool call head, each argument fragment,
// the "tool_calls" finish, a usage chunk with empty choices, then "data: [DONE]".
std::vector<std::string> chatToolCallStreamLines(const ToolCallScript& script);

// An Anthropic Messages answer as a provider's Anthropic endpoint sends it.
std::string anthropicMessageBody(const std::string& model, const std::string& text, int inputTokens = 9,
                                 int outputTokens = 5);
// The events of a short Anthropic stream, each "event: <type>" and "data: <json>" joined by `lineEnd`
// and followed by a blank line made of `lineEnd`.
std::vector<std::string> anthropicEventParts(const std::string& model, const std::string& text, int inputTokens,
                                             int outputTokens, const std::string& lineEnd);
// Answers "/anthropic/v1/messages" in the Anthropic form (streamed with CR LF line ends when
// the body asks for a stream); every other target gets the default chat answer.
FakeReply anthropicEndpointReply(const RecordedRequest& request);

}  // namespace corvane::testing
