#pragma once
// Where the shared proxy log lies: the one answer for the daemon launch (which writes it)
// and the readers (logs command, MCP log tool).
#include <filesystem>
#include <string_view>

namespace corvane {

// An absolute path in this variable replaces the default location (tests, packaging).
inline constexpr std::string_view sharedProxyLogEnvironmentVariable = "CORVANE_PROXY_LOG";

// CORVANE_PROXY_LOG when it holds an absolute path, else LogReader::defaultLogURL().
std::filesystem::path sharedProxyLogPath();

}  // namespace corvane
