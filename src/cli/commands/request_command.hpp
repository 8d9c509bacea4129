#pragma once
// `corvane request`: one attributed chat request through a private throw-away loopback proxy.
#include <boost/json/object.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

inline constexpr std::size_t maximumRequestInputBytes = 262144;
inline constexpr std::size_t maximumRequestReplyBytes = 262144;
inline constexpr std::int64_t minimumRequestOutputTokens = 128;
inline constexpr std::int64_t maximumRequestOutputTokens = 16384;

class AssistantReplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;  // "Invalid assistant response" / "Inconsistent assistant response"
};

// The first choice of a chat-completions reply, checked for a usable assistant message.
struct IndependentRequestAssistantReply {
    explicit IndependentRequestAssistantReply(const boost::json::object& result);

    std::optional<std::string> output;
    std::string messageJSON;
    std::string finishReason;
};

// True when --url may be used at all: https, or http to a loopback host; a host, and no
// user information, query or fragment.
bool isAcceptableRequestURL(const std::string& text);

void registerRequestCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
