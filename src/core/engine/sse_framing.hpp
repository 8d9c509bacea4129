#pragma once
// Server-sent-event framing of relayed lines, the in-stream error events and
// the three ways a stream can end.
#include "core/records/stream_outcome.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace SSEFraming {
// Empty stays empty; a "data:" line ends its event ("\n\n"); any other line gets "\n".
std::string terminated(std::string_view line);
inline std::string terminatedData(std::string_view line) { return terminated(line); }
// The same appended to `out`.
void appendTerminated(std::string& out, std::string_view line);
}  // namespace SSEFraming

namespace StreamErrorEvent {

inline constexpr const char* interruptedCode = "stream_interrupted";
inline constexpr const char* upstreamFailureCode = "upstream_stream_error";
inline constexpr const char* interruptedMessage =
    "Corvane: the upstream model stream ended before the response finished (no finish_reason or [DONE] was "
    "received). The response is incomplete.";
inline constexpr const char* fallbackPayload = R"({"error":{"message":"Corvane stream error","type":"server_error"}})";
// Characters of an error detail kept inside the failure sentence.
inline constexpr std::size_t maxDetailCharacters = 300;

std::string anthropic(const std::string& message);
std::string openAIChat(const std::string& message, const std::string& code);
std::string upstreamFailureMessage(std::string_view detail);
std::string upstreamFailureMessage(const std::exception& error);

}  // namespace StreamErrorEvent
}  // namespace corvane
