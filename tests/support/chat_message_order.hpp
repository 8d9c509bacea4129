#pragma once
// The message-order rule that strict chat-completions servers enforce: an assistant
// message with "tool_calls" is followed directly by one "tool" message per call id,
// and a "tool" message stands nowhere else. The fake provider answers 400 when a
// request breaks it.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::testing {

// The server's complaint about a chat-completions request body, or nothing when its
// messages are in an order a strict server accepts (or it has no message list).
std::optional<std::string> chatMessageOrderFault(std::string_view body);

}  // namespace corvane::testing
