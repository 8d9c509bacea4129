#pragma once
// corvane serve: the proxy in the foreground, or with --mcp the MCP server on standard
// input and output.
#include "cli/command.hpp"

namespace corvane::cli {

void registerServeCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
