#pragma once
// Watches the lines of a relayed chat-completions stream to tell a proper end,
// an in-stream provider error and a stream that was simply cut off apart.
#include "core/records/stream_outcome.hpp"
#include "core/upstream/upstream_failure.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

namespace corvane {

class ObjectParseCache;

// Whether a parsed chunk's choices (all objects) hold a non-empty "finish_reason" text.
bool carriesFinishReason(const boost::json::object& chunk);

class OpenAIChatStreamCompletion {
public:
    void observe(std::string_view line, ObjectParseCache* cache = nullptr);

    bool sawDone() const { return sawDone_; }
    bool sawFinishReason() const { return sawFinishReason_; }
    bool sawUpstreamError() const { return sawUpstreamError_; }
    const std::optional<UpstreamFailureReport>& upstreamFailure() const { return upstreamFailure_; }

    bool isComplete() const { return sawDone_ || sawFinishReason_; }
    // An error chunk decides the outcome even when "[DONE]" or a finish reason followed.
    StreamOutcome outcomeAtEndOfStream() const;
    bool needsInterruptionEvent() const { return !isComplete() && !sawUpstreamError_; }

    bool operator==(const OpenAIChatStreamCompletion&) const = default;

private:
    bool sawDone_ = false;
    bool sawFinishReason_ = false;
    bool sawUpstreamError_ = false;
    std::optional<UpstreamFailureReport> upstreamFailure_;
};

}  // namespace corvane
