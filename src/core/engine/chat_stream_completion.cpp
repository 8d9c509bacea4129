/*
 * Follows a relayed chat-completions event stream one data line at a time and sets flags for the
 * "[DONE]" marker, a non-empty finish reason and an in-stream error object. The relay calls
 * observe for each line and reads the outcome once the stream stops. No flag is ever cleared, so
 * one instance serves one stream.
 */
#include "core/engine/chat_stream_completion.hpp"

#include "core/format/parse_cache.hpp"
#include "core/format/text.hpp"

namespace corvane {
namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool carriesFinishReason(const boost::json::object& chunk) {
    auto* choices = chunk.if_contains("choices");
    if (!choices || !choices->is_array()) return false;
    // Any choice that is not an object makes the whole chunk count as having no finish reason,
    // even if another choice has one; an empty choices array also gives false.
    for (const auto& choice : choices->as_array()) {
        if (!choice.is_object()) return false;
    }
    for (const auto& choice : choices->as_array()) {
        auto* reason = choice.as_object().if_contains("finish_reason");
        if (reason && reason->is_string() && !reason->as_string().empty()) return true;
    }
    return false;
}

void OpenAIChatStreamCompletion::observe(std::string_view raw, ObjectParseCache* cache) {
    std::string_view line = text::trimmedView(raw);
    if (!line.starts_with("data:")) return;
    // The text after "data:" loses its spaces and tabs, so "data:  [DONE] " still counts as the
    // end marker.
    auto payload = trimSpacesAndTabs(line.substr(5));
    if (payload == "[DONE]") {
        sawDone_ = true;
        return;
    }
    std::optional<boost::json::object> own;
    const auto* object = parsedObject(payload, cache, own);
    if (!object) return;
    if (auto* error = object->if_contains("error"); error && !error->is_null()) {
        sawUpstreamError_ = true;
        // Only the first error line is classified; later error chunks set the flag but keep that
        // first report.
        if (!upstreamFailure_) upstreamFailure_ = UpstreamFailureClassifier::classifyStreamLine(line, cache);
    }
    if (carriesFinishReason(*object)) sawFinishReason_ = true;
}

StreamOutcome OpenAIChatStreamCompletion::outcomeAtEndOfStream() const {
    if (sawUpstreamError_) return StreamOutcome::upstreamError;
    if (isComplete()) return StreamOutcome::completed;
    return StreamOutcome::interrupted;
}

}  // namespace corvane
