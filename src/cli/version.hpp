#pragma once
#include <string_view>

namespace corvane::cli {

// The program's one version string: --version prints it, and the runtime, update and
// MCP code read it from here.
inline constexpr std::string_view version = CORVANE_VERSION;

}  // namespace corvane::cli
