#pragma once
// `corvane serve --mcp`: the server's identity and instructions, and its run from start-up
// to the end of the client's input.
#include <chrono>
#include <string>

#include "cli/mcp/stdio_server.hpp"
#include "cli/mcp/tool_dispatcher.hpp"

namespace corvane::cli::mcp::MCPServerSetup {

// Calls in flight may still answer, and queued journal writes finish, within this bound
// after the input ends; the official client sends SIGTERM two seconds after closing it.
inline constexpr std::chrono::milliseconds endOfInputDrainLimit{1500};

inline constexpr std::string_view startLine = "Corvane MCP server starting on stdio...\n";

// Sixteen lines joined by line feeds, no line feed after the last.
const std::string& instructions();
ServerIdentity identity();

// Serves on standard input and output until the input ends (SIGINT, SIGTERM and SIGHUP end it
// too), then ends the process with status 0; a proxy a tool started ends with it, what it cuts
// journalled as cut. Throws only when the transport cannot start.
[[noreturn]] void run(const SessionDefaults& defaults);

}  // namespace corvane::cli::mcp::MCPServerSetup
