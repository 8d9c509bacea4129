#pragma once
// Questions asked on the user's terminal.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::terminal {

// There is no controlling terminal to ask, or it failed while asking.
class TerminalUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t maxHiddenLineBytes = 4095;

bool isTerminal(int fd);

// Writes the prompt to /dev/tty and reads one line from it with echo off; the terminal's
// settings are restored on every path, also when a signal ends the wait. At most
// maxHiddenLineBytes are kept; end of input ends the line.
std::string readHiddenLine(std::string_view prompt);

}  // namespace corvane::terminal
