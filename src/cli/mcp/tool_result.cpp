#include "cli/mcp/tool_result.hpp"

#include <boost/json/array.hpp>

#include "core/format/json.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

namespace corvane::cli::mcp {
namespace {

template <typename Envelope>
std::string encodedOrFallback(const Envelope& envelope) {
    try {
        return AgentJSON::encode(envelope);
    } catch (const json::WriteError&) {
        return std::string(AgentJSON::encodingFailureText);
    }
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
    auto envelope = AgentEnvelope::forTool(std::string(tool), std::move(data), std::move(nextActions));
    auto encoded = encodedOrFallback(envelope);
    if (inLineBytes(encoded) + inLineBytes(text) <= maxAnswerBytes) {
        return {{std::move(encoded), std::move(text)}, false};
    }

    // Past the budget: a host would drop the line, and the connection with it.
    if (!whole.command.empty()) envelope.nextActions.push_back(leftOutAction("show_whole_answer", whole.command));
    auto full = std::move(*envelope.data);
    envelope.data = boost::json::value();
    const auto frame = inLineBytes(encodedOrFallback(envelope)) + answerFrameBytes;
    auto cut = cutToFit(std::move(full), std::move(text), frame, maxAnswerBytes, whole.newestLast);
    std::string what = cut.leftOut.empty() ? "part of the answer" : "";
    for (std::size_t i = 0; i < cut.leftOut.size(); ++i) what += (i == 0 ? "" : ", ") + cut.leftOut[i];
    const auto narrower = whole.narrower.empty() && whole.command.empty()
                              ? "call " + std::string(tool) + " with narrower arguments"
                              : whole.narrower;
    cut.text += "\n" + leftOutNote(what, whole.command, narrower).substr(1);
    envelope.data = std::move(cut.data);
    return {{encodedOrFallback(envelope), std::move(cut.text)}, false};
}

ToolResult toolError(std::string_view tool, std::string code, std::string message,
                     std::optional<std::string> suggestion, std::vector<NextAction> nextActions) {
    // The texts may repeat what the tool was given: a URL with its password, a header, a key.
    message = SensitiveTextSanitizer::mask(message);
    if (suggestion) suggestion = SensitiveTextSanitizer::mask(*suggestion);
    AgentError error{std::move(code), message, std::move(suggestion), !nextActions.empty()};
    const auto envelope = AgentErrorEnvelope::forTool(std::string(tool), std::move(error), std::move(nextActions));
    return {{encodedOrFallback(envelope), std::move(message)}, true};
}

ToolResult unknownToolResult(std::string_view name) { return {{"Unknown tool: " + std::string(name)}, true}; }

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
