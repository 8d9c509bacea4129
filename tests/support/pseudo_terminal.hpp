#pragma once
// Runs a program with a pseudo-terminal as its controlling terminal and its standard
// input, output and error, and plays a short conversation with it.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct TerminalExchange {
    std::string waitFor;  // text the program must have written before...
    std::string send;     // ...this is typed (an empty text with closeAfter sends end of input)
    bool endOfInput = false;
};

struct TerminalResult {
    int exitStatus = -1;
    std::string transcript;  // everything the program wrote to the terminal
    bool completed = true;   // false when an awaited text never came
};

TerminalResult runOnTerminal(const std::vector<std::string>& argv, const std::vector<TerminalExchange>& exchanges,
                             const std::map<std::string, std::optional<std::string>>& environment = {});

}  // namespace corvane::testing
