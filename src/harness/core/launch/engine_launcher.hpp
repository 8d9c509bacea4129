#pragma once
// The hand-over: the harness process becomes the engine (or Claude Code, or Zaz) under the
// same process id, with exactly the arguments and environment it is given.
#include "harness/core/process_runner.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace wayloft {

struct EngineLauncher {
    EngineLauncher() = delete;

    // Notes which signals the process was started with ignored, so that the hand-over can
    // give the engine those dispositions back whatever a library changed meanwhile (GDBus
    // ignores SIGPIPE, for one). Called once, first thing in main.
    static void rememberInheritedSignals();

    // Runs `engine` in place of this process: the arguments follow its path, the map is the
    // whole environment, no signal is blocked. Returns only by throwing WayloftError
    // ("Failed to launch executable at <path>: <reason>"), with the blocked-signal set and
    // dispositions as they were.
    [[noreturn]] static void exec(const std::filesystem::path& engine, const std::vector<std::string>& arguments,
                                  const Environment& environment);
};

}  // namespace wayloft
