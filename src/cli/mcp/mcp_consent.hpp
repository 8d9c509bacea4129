#pragma once
// The server-wide consents for Xcode configuration writes and decrypted log reads, read
// from the environment at every use, and the next actions that lead an agent to the
// Xcode configuration change with or without that consent.
#include <cstdint>

#include "core/contract/agent_envelope.hpp"

namespace corvane::cli::mcp {

namespace MCPXcodeConfigConsent {
inline constexpr const char* environmentVariable = "CORVANE_MCP_ALLOW_XCODE_CONFIG";
bool environmentAllowsWrites();
NextAction installNextAction(std::uint16_t port);
NextAction removeNextAction();
}  // namespace MCPXcodeConfigConsent

namespace MCPIOSessionLogConsent {
inline constexpr const char* environmentVariable = "CORVANE_MCP_ALLOW_IO_LOGS";
bool environmentAllowsReads();
}  // namespace MCPIOSessionLogConsent

}  // namespace corvane::cli::mcp
