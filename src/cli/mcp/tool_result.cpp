#include "cli/mcp/tool_result.hpp"

#include <boost/json/array.hpp>

#include "core/format/json.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

namespace corvane::cli::mcp {
namespace {

// The note on what a cut left out is held to this, so the answer stays within its budget
// whatever the note names (a command may repeat a long argument).
constexpr std::size_t noteBytes = 4 * 1024;

std::string encodedOrFallback(const boost::json::value& envelope) {
    try {
        return AgentJSON::encode(envelope);
    } catch (const json::WriteError&) {
        return std::string(AgentJSON::encodingFailureText);
    }
}

// The one road of every tool result: its envelope and its text, held to the budget of the
// answer made on this thread.
ToolResult finished(std::string_view tool, boost::json::value envelope, std::string text, bool isError,
                    const WholeAnswer& whole) {
    auto encoded = encodedOrFallback(envelope);
    const auto bytes = answerBytes();
    if (inLineBytes(encoded) + inLineBytes(text) <= bytes) return {{std::move(encoded), std::move(text)}, isError};

    // Past the budget: a host would drop the line, and the connection with it.
    encoded.clear();
    encoded.shrink_to_fit();
    auto& object = envelope.as_object();
    if (!whole.command.empty()) {
        object["next_actions"].as_array().push_back(leftOutAction("show_whole_answer", whole.command).toJSON());
    }
    auto cut = cutToFit(std::move(object), std::move(text), bytes - noteBytes, whole.newestLast);
    std::string what = cut.leftOut.empty() ? "part of the answer" : "";
    for (std::size_t i = 0; i < cut.leftOut.size(); ++i) what += (i == 0 ? "" : ", ") + cut.leftOut[i];
    const auto narrower = whole.narrower.empty() && whole.command.empty() && !isError
                              ? "call " + std::string(tool) + " with narrower arguments"
                              : whole.narrower;
    cut.text += "\n" + cutToBytes(leftOutNote(what, whole.command, narrower).substr(1), noteBytes - 2);
    return {{encodedOrFallback(cut.envelope), std::move(cut.text)}, isError};
}

}  // namespace

boost::json::value ToolResult::toJSON() const {
    boost::json::array content;
    for (const auto& text : texts) {
        boost::json::object item;
        item["type"] = "text";
        item["text"] = text;
        content.push_back(std::move(item));
    }
    boost::json::object result;
    result["content"] = std::move(content);
    if (isError) result["isError"] = true;
    return result;
}

ToolResult ToolOutcome::settle() && {
    ToolOutcome outcome = std::move(*this);
    while (!outcome.settled()) outcome = outcome.next();
    return std::move(outcome.result());
}

ToolResult toolSuccess(std::string_view tool, boost::json::value data, std::string text,
                       std::vector<NextAction> nextActions, const WholeAnswer& whole) {
    // The payload is moved in, not copied: it may be most of the answer.
    auto envelope = AgentEnvelope::forTool(std::string(tool), nullptr, std::move(nextActions)).toJSON();
    envelope.as_object()["data"] = std::move(data);
    return finished(tool, std::move(envelope), std::move(text), false, whole);
}

ToolResult toolError(std::string_view tool, std::string code, std::string message,
                     std::optional<std::string> suggestion, std::vector<NextAction> nextActions) {
    // The texts may repeat what the tool was given: a URL with its password, a header, a key.
    message = SensitiveTextSanitizer::mask(message);
    if (suggestion) suggestion = SensitiveTextSanitizer::mask(*suggestion);
    AgentError error{std::move(code), message, std::move(suggestion), !nextActions.empty()};
    auto envelope = AgentErrorEnvelope::forTool(std::string(tool), std::move(error), std::move(nextActions)).toJSON();
    return finished(tool, std::move(envelope), std::move(message), true, {});
}

ToolResult unknownToolResult(std::string_view name) {
    return {{cutToBytes("Unknown tool: " + std::string(name), answerBytes())}, true};
}

boost::json::object jsonSchemaObject(boost::json::object properties, const std::vector<std::string>& required) {
    boost::json::object schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty()) {
        boost::json::array names;
        for (const auto& name : required) names.emplace_back(name);
        schema["required"] = std::move(names);
    }
    return schema;
}

}  // namespace corvane::cli::mcp
