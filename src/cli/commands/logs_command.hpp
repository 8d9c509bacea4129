#pragma once
// `corvane logs`: the redacted end of the shared proxy log, once or following it.
#include <filesystem>

#include "cli/command.hpp"

namespace corvane::cli {

// A followed line longer than this is dropped whole (the log is outside input).
inline constexpr std::size_t maximumFollowedLineBytes = 1024 * 1024;

void registerLogsCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
