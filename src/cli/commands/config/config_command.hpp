#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane config install|remove|status`: Xcode's Claude-agent routing through the proxy.
void registerConfigCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
