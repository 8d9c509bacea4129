/*
 * Turns relayed lines and failures into server-sent-event text. Each relayed line gets the
 * terminator its kind needs. Error events are built as JSON objects with sorted keys and end with
 * a blank line, so each is a complete event.
 */
#include "core/engine/sse_framing.hpp"

#include "core/format/error_text.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

#include <boost/json/object.hpp>
#include <exception>

namespace corvane {

namespace SSEFraming {
void appendTerminated(std::string& out, std::string_view line) {
    if (line.empty()) return;
    out += line;
    // For example, "data: {}" becomes "data: {}\n\n" while "event: delta" becomes "event:
    // delta\n", so an event line and the data after it stay one event.
    out += line.starts_with("data:") ? "\n\n" : "\n";
}

std::string terminated(std::string_view line) {
    std::string framed;
    appendTerminated(framed, line);
    return framed;
}
}  // namespace SSEFraming

namespace StreamErrorEvent {
namespace {

std::string sseData(std::string_view prefix, const boost::json::object& payload) {
    std::string text;
    try {
        text = json::write(payload, {.sortedKeys = true});
    } catch (const std::exception&) {
        // A failed write still yields a well-formed error event.
        text = fallbackPayload;
    }
    std::string event(prefix);
    event += "data: ";
    event += text;
    event += "\n\n";
    return event;
}

}  // namespace

std::string anthropic(const std::string& message) {
    boost::json::object error{{"type", "api_error"}, {"message", text::repairUtf8(message)}};
    return sseData("event: error\n", boost::json::object{{"type", "error"}, {"error", std::move(error)}});
}

// Unlike anthropic, no event line precedes the data, so the error arrives as an ordinary data
// event.
std::string openAIChat(const std::string& message, const std::string& code) {
    boost::json::object error{
        {"message", text::repairUtf8(message)}, {"type", "server_error"}, {"code", text::repairUtf8(code)}};
    return sseData("", boost::json::object{{"error", std::move(error)}});
}

std::string upstreamFailureMessage(std::string_view detail) {
    // A transport error may name the upstream URL, password and all.
    std::string trimmed = text::trimmed(SensitiveTextSanitizer::mask(text::repairUtf8(detail)));
    std::string inner;
    // An empty or all-whitespace detail drops the parentheses entirely; a long one keeps its first
    // 300 characters.
    if (!trimmed.empty()) inner = " (" + text::prefixCharacters(trimmed, maxDetailCharacters) + ")";
    return "Corvane: the upstream model stream failed before the response finished" + inner +
           ". The response is incomplete.";
}

std::string upstreamFailureMessage(const std::exception& error) { return upstreamFailureMessage(errorText(error)); }

}  // namespace StreamErrorEvent
}  // namespace corvane
