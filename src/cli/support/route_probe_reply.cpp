// The streamed reply of a `route test` turn, read whole after the stream ended.
#include <boost/json/value.hpp>

#include <map>

#include "cli/support/route_probe_support.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"

namespace corvane::cli {
namespace {

// Only these two fixed sentences are ever thrown from this reply parser.
constexpr const char* invalidStream = "Invalid streaming response.";
constexpr const char* incompleteStream = "Streaming ended without a completed response.";

// Only a line feed that does not follow a carriage return ends a line: "\r\n" is one character
// and does not cut the text. Empty pieces are dropped.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    // start marks the beginning of the current piece. Visiting stops early when visit returns
    // false, but the return value for the final piece is ignored.
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // For "a\r\nb\nc", the only cut is at the bare "\n", which gives the pieces "a\r\nb" and
        // "c".
        if (text[at] != '\n' || (at > 0 && text[at - 1] == '\r')) continue;
        if (at > start && !visit(text.substr(start, at - start))) return;
        start = at + 1;
    }
    if (start < text.size()) visit(text.substr(start));
}

// A fragment without an integer "index" counts as index 0, so all unindexed fragments merge into
// one call.
std::int64_t fragmentKey(const boost::json::object& fragment) {
    const auto* index = fragment.if_contains("index");
    return index && index->is_int64() ? index->get_int64() : 0;
}

// Top-level members of a fragment replace earlier ones. Inside "function", string "arguments" are
// appended and every other member is replaced. For example, arguments "{\"a\"" followed by ":1}"
// build "{\"a\":1}" across two chunks.
void mergeFragment(boost::json::object& call, const boost::json::object& fragment) {
    for (const auto& member : fragment) {
        if (member.key() == "index" || member.key() == "function") continue;
        call[member.key()] = member.value();
    }
    const auto* function = fragment.if_contains("function");
    if (!function || !function->is_object()) return;
    boost::json::object merged;
    if (const auto* existing = call.if_contains("function"); existing && existing->is_object())
        merged = existing->as_object();
    for (const auto& member : function->as_object()) {
        if (member.key() == "arguments" && member.value().is_string()) {
            const auto* gathered = merged.if_contains("arguments");
            std::string arguments = gathered && gathered->is_string() ? std::string(gathered->as_string()) : "";
            arguments += member.value().as_string();
            merged["arguments"] = arguments;
        } else {
            merged[member.key()] = member.value();
        }
    }
    call["function"] = std::move(merged);
}

// A list of objects, or none.
const boost::json::array* objectList(const boost::json::value* value) {
    // One element that is not an object rejects the whole list, so the caller treats the list as
    // absent.
    if (!value || !value->is_array()) return nullptr;
    for (const auto& element : value->as_array())
        if (!element.is_object()) return nullptr;
    return &value->as_array();
}

}  // namespace

// Invalid UTF-8 is repaired first, so the line splitting and JSON parsing below work on
// well-formed text.
RouteProbeReply::RouteProbeReply(std::string_view data) {
    const std::string text = text::repairUtf8(data);
    bool sawDone = false;
    bool invalid = false;
    // std::map keeps calls ordered by index, and that order is what toolCalls() returns.
    std::map<std::int64_t, boost::json::object> calls;

    forEachLine(text, [&](std::string_view piece) {
        const std::string line = text::trimmed(piece);
        // Lines that are not "data:" lines, such as event names or comments, are skipped without
        // error.
        if (!line.starts_with("data:")) return true;
        // Spaces and tabs only: a carriage return left inside the line keeps it unreadable.
        const std::string payload = text::trimmedSpaces(std::string_view(line).substr(5));
        if (payload == "[DONE]") {
            sawDone = true;
            return true;
        }
        // A chunk the reply can use: a non-empty object without "error" whose "choices" are objects.
        const auto chunk = json::tryParse(payload);
        const auto* object = chunk && chunk->is_object() ? &chunk->as_object() : nullptr;
        const auto* choices = object && !object->empty() && !object->contains("error")
                                  ? objectList(object->if_contains("choices"))
                                  : nullptr;
        if (!choices) {
            invalid = true;
            // Returning false stops the line loop at the first unusable chunk; later lines are
            // never read.
            return false;
        }
        for (const auto& element : *choices) {
            const auto& choice = element.as_object();
            // Each choice that carries a finish reason overwrites the previous one, so the last
            // one seen is kept.
            if (auto finish = json::stringMember(choice, "finish_reason")) finishReason_ = std::move(*finish);
            // A choice without "delta" is read as an empty delta, so it adds nothing instead of
            // failing.
            static const boost::json::object noDelta;
            const auto* delta = json::objectMember(choice, "delta");
            if (!delta) delta = &noDelta;
            if (auto content = json::stringMember(*delta, "content")) content_ += *content;
            if (auto reasoning = json::stringMember(*delta, "reasoning_content")) reasoning_ += *reasoning;
            const auto* fragments = objectList(delta->if_contains("tool_calls"));
            if (!fragments) continue;
            for (const auto& fragment : *fragments) {
                const auto key = fragmentKey(fragment.as_object());
                auto found = calls.find(key);
                // A new call starts as {"type":"function"}; a "type" member in a fragment replaces
                // that value.
                if (found == calls.end()) found = calls.emplace(key, boost::json::object{{"type", "function"}}).first;
                mergeFragment(found->second, fragment.as_object());
            }
        }
        return true;
    });

    // An unusable chunk is reported before a missing "[DONE]" or finish reason.
    if (invalid) throw RouteProbeFailure(invalidStream);
    if (!sawDone || !finishReason_) throw RouteProbeFailure(incompleteStream);
    for (auto& [key, call] : calls) toolCalls_.emplace_back(std::move(call));
}

boost::json::object RouteProbeReply::assistantMessage() const {
    // "content" is always present, even when empty. Reasoning and tool calls are added only when
    // something was received.
    boost::json::object message{{"role", "assistant"}, {"content", content_}};
    if (!reasoning_.empty()) message["reasoning_content"] = reasoning_;
    if (!toolCalls_.empty()) message["tool_calls"] = toolCalls_;
    return message;
}

}  // namespace corvane::cli
