#pragma once
// The judgements of `route test`, as pure functions over texts, JSON values and bytes: whether
// two upstream base URLs name one endpoint, whether a running proxy's identity is the expected
// route, and what a streamed chat-completions reply said. Each failure is one whole sentence.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::cli {

// A check of `route test` that did not pass; what() is the message shown after "E050".
class RouteProbeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace RouteProbeSupport {

// Lower-case scheme and host, trailing "/" gone from the path, a default port dropped. None
// unless it is an http(s) URL with a host and without user, password, query or fragment (an
// empty "?" or "#" counts as present).
std::optional<std::string> canonicalEndpoint(std::string_view text);

// Passes when both texts have the same canonical form; the mismatch message quotes both as passed.
void requireEndpoint(std::string_view actual, std::string_view expected);

// Checks "provider", "model", "endpoint" and "session_id" of a proxy's route identity; returns
// the session id.
std::string validateIdentity(const boost::json::object& identity, std::string_view provider, std::string_view model,
                             std::string_view endpoint);

}  // namespace RouteProbeSupport

// The complete body of a streamed chat-completions reply, read after it ended.
class RouteProbeReply {
public:
    // Throws RouteProbeFailure: "Invalid streaming response." at the first unusable chunk,
    // "Streaming ended without a completed response." without "[DONE]" or a finish reason.
    explicit RouteProbeReply(std::string_view data);

    const std::string& content() const { return content_; }
    // Merged by "index", smallest first.
    const boost::json::array& toolCalls() const { return toolCalls_; }
    const std::optional<std::string>& finishReason() const { return finishReason_; }
    // The reply as the assistant message of the next turn.
    boost::json::object assistantMessage() const;

private:
    std::string content_;
    std::string reasoning_;
    boost::json::array toolCalls_;
    std::optional<std::string> finishReason_;
};

}  // namespace corvane::cli
