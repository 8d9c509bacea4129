/*
 * Builds canned responses for a fake model provider: OpenAI-style chat completions that call one
 * tool, whole or as server-sent-event data lines, and Anthropic-style messages, whole or as named
 * events. All JSON is assembled as Boost.JSON values and serialized, so strings are escaped.
 * anthropicEndpointReply ties the Anthropic builders to FakeUpstream: it answers only targets
 * ending in /anthropic/v1/messages, reads model and stream from the request body, and hands every
 * other target to the default reply.
 */
#include "support/fake_provider_scripts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvane::testing {
namespace {

namespace json = boost::json;

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& part : parts) all += part;
    return all;
}

// Every chunk carries the same fixed id and created value, so a client can stitch them into one
// completion.
json::object chunkObject(const std::string& model, json::array choices) {
    return json::object{{"id", "chatcmpl-tool"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                        {"model", model},        {"choices", std::move(choices)}};
}

std::string dataLine(const json::object& chunk) { return "data: " + json::serialize(chunk); }

// finish_reason defaults to JSON null, marking chunks that do not end the choice.
json::object deltaChoice(json::object delta, json::value finish = nullptr) {
    return json::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
}

// total_tokens is the sum; example: 12 prompt and 7 completion tokens give 19.
json::object usageObject(int promptTokens, int completionTokens) {
    return json::object{{"prompt_tokens", promptTokens},
                        {"completion_tokens", completionTokens},
                        {"total_tokens", promptTokens + completionTokens}};
}

}  // namespace

std::string chatToolCallBody(const ToolCallScript& script) {
    // The full arguments string is the fragments joined in order, matching what a client assembles
    // from the streamed fragments.
    json::object function{{"name", script.toolName}, {"arguments", joined(script.argumentFragments)}};
    json::object call{{"id", script.toolCallID}, {"type", "function"}, {"function", function}};
    // The thought signature goes under extra_content.google only when set; an empty one leaves the
    // key out.
    if (!script.thoughtSignature.empty())
        call["extra_content"] = json::object{{"google", json::object{{"thought_signature", script.thoughtSignature}}}};
    // The text rides in content beside the single tool call, and finish_reason says tool_calls.
    json::object message{{"role", "assistant"}, {"content", script.text}, {"tool_calls", json::array{call}}};
    json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}};
    json::object body{{"id", "chatcmpl-tool"},
                      {"object", "chat.completion"},
                      {"created", 1700000000},
                      {"model", script.model},
                      {"choices", json::array{choice}},
                      {"usage", usageObject(script.promptTokens, script.completionTokens)}};
    return json::serialize(body);
}

std::vector<std::string> chatToolCallStreamLines(const ToolCallScript& script) {
    std::vector<std::string> lines;
    // The text is split at half its byte length into two content deltas, the first also carrying
    // the assistant role. Example: "Hello" (5 bytes) gives "He" then "llo".
    auto half = script.text.size() / 2;
    lines.push_back(dataLine(chunkObject(
        script.model, json::array{deltaChoice(json::object{{"role", "assistant"}, {"content", script.text.substr(0, half)}})})));
    lines.push_back(dataLine(
        chunkObject(script.model, json::array{deltaChoice(json::object{{"content", script.text.substr(half)}})})));
    // The first tool-call delta carries id, type, name and empty arguments; later deltas carry
    // only index 0 and one arguments fragment, so a client joins them by index.
    json::object head{{"index", 0},
                      {"id", script.toolCallID},
                      {"type", "function"},
                      {"function", json::object{{"name", script.toolName}, {"arguments", ""}}}};
    if (!script.thoughtSignature.empty())
        head["extra_content"] = json::object{{"google", json::object{{"thought_signature", script.thoughtSignature}}}};
    lines.push_back(dataLine(
        chunkObject(script.model, json::array{deltaChoice(json::object{{"tool_calls", json::array{head}}})})));
    for (const auto& fragment : script.argumentFragments) {
        json::object piece{{"index", 0}, {"function", json::object{{"arguments", fragment}}}};
        lines.push_back(dataLine(
            chunkObject(script.model, json::array{deltaChoice(json::object{{"tool_calls", json::array{piece}}})})));
    }
    // A chunk with an empty delta ends the choice with finish_reason tool_calls.
    lines.push_back(dataLine(chunkObject(script.model, json::array{deltaChoice(json::object{}, "tool_calls")})));
    // Usage comes in its own chunk with an empty choices array, after the finish chunk and before
    // the [DONE] line.
    auto usage = chunkObject(script.model, json::array{});
    usage["usage"] = usageObject(script.promptTokens, script.completionTokens);
    lines.push_back(dataLine(usage));
    // No entry carries a line ending; the caller frames each line.
    lines.push_back("data: [DONE]");
    return lines;
}

std::string anthropicMessageBody(const std::string& model, const std::string& text, int inputTokens,
                                 int outputTokens) {
    json::object body{{"id", "msg_fake_anthropic"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                      {"stop_reason", "end_turn"},
                      {"stop_sequence", nullptr},
                      {"usage", json::object{{"input_tokens", inputTokens}, {"output_tokens", outputTokens}}}};
    return json::serialize(body);
}

std::vector<std::string> anthropicEventParts(const std::string& model, const std::string& text, int inputTokens,
                                             int outputTokens, const std::string& lineEnd) {
    // Ordered pairs keep the events in sequence: message_start, content_block_start, one
    // content_block_delta holding all the text, content_block_stop, message_delta, message_stop.
    std::vector<std::pair<std::string, json::object>> events;
    // The starting message has empty content, a null stop_reason and an output count of 1; the
    // final output count arrives later in message_delta.
    json::object message{{"id", "msg_fake_anthropic"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", json::array{}},
                         {"stop_reason", nullptr},
                         {"usage", json::object{{"input_tokens", inputTokens}, {"output_tokens", 1}}}};
    events.emplace_back("message_start", json::object{{"type", "message_start"}, {"message", message}});
    events.emplace_back("content_block_start",
                        json::object{{"type", "content_block_start"},
                                     {"index", 0},
                                     {"content_block", json::object{{"type", "text"}, {"text", ""}}}});
    events.emplace_back("content_block_delta",
                        json::object{{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", json::object{{"type", "text_delta"}, {"text", text}}}});
    events.emplace_back("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", 0}});
    events.emplace_back("message_delta",
                        json::object{{"type", "message_delta"},
                                     {"delta", json::object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                     {"usage", json::object{{"output_tokens", outputTokens}}}});
    events.emplace_back("message_stop", json::object{{"type", "message_stop"}});
    std::vector<std::string> parts;
    for (const auto& [name, data] : events)
        parts.push_back("event: " + name + lineEnd + "data: " + json::serialize(data) + lineEnd + lineEnd);
    return parts;
}

FakeReply anthropicEndpointReply(const RecordedRequest& request) {
    if (!request.target.ends_with("/anthropic/v1/messages")) return FakeUpstream::defaultReply(request);
    std::string model = "fake-anthropic-model";
    bool stream = false;
    boost::system::error_code error;
    // A body that is not a JSON object keeps the defaults: model fake-anthropic-model and no
    // streaming.
    auto parsed = json::parse(request.body, error);
    if (!error && parsed.is_object()) {
        const auto& object = parsed.as_object();
        // A field of the wrong type is ignored, as if absent.
        if (auto* named = object.if_contains("model"); named && named->is_string()) model = named->as_string();
        if (auto* flag = object.if_contains("stream"); flag && flag->is_bool()) stream = flag->as_bool();
    }
    if (!stream) return FakeReply::json(200, anthropicMessageBody(model, "Hello from the Anthropic endpoint."));
    FakeReply reply;
    reply.streamed = true;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    // The streamed reply uses CRLF line ends and fixed usage of 9 input and 5 output tokens; the
    // non-streamed reply uses the body builder's default counts.
    reply.parts = anthropicEventParts(model, "Hello from the Anthropic endpoint.", 9, 5, "\r\n");
    return reply;
}

}  // namespace corvane::testing
