#pragma once
#include <string>

#include "cli/command.hpp"

namespace corvane::cli {

// `corvane sessions show <id> [--include-logs] [--json]`: one recorded session's requests and,
// when asked, its decrypted input/output log records (never their bodies in text).
void registerSessionsShowCommand(CLI::App& parent, CommandContext& context);

// A request's duration as the request lines show it: whole milliseconds below one second
// ("999ms", "1000ms"), seconds with two decimals from one second on ("1.00s"), "?" when it
// is not finite or does not fit in whole milliseconds.
std::string sessionDurationText(double seconds);

}  // namespace corvane::cli
