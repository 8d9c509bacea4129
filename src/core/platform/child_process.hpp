#pragma once
// Running another program to its end: the one child-process runner of the command line.
//
// The child is started with posix_spawn (never through a shell), gets the standard input asked
// for (this process's own unless told otherwise) and only descriptors 0-2, starts with no blocked signals and default handling of the signals
// this program may catch or ignore. Its output is collected until it exits; a grandchild that
// keeps the pipe open does not hold the caller.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::child_process {

enum class Output {
    combined,    // standard output and error share one pipe, both collected
    outputOnly,  // standard output collected, standard error discarded
    inherited,   // both are this process's own; nothing is collected
    file,        // both written to Request::outputFile, interleaved as the child writes them
};

enum class Input {
    inherited,  // this process's standard input
    none,       // /dev/null
    bytes,      // a pipe that receives inputBytes and is then closed
};

// Collected output beyond this is read and dropped, so a chatty child never blocks.
inline constexpr std::size_t maxOutputBytes = 16 * 1024 * 1024;

struct Request {
    std::filesystem::path executable;
    // The arguments after argument zero.
    std::vector<std::string> arguments;
    // Argument zero; empty gives the executable's path.
    std::string argumentZero;
    // NAME=value entries; nullopt inherits this process's environment.
    std::optional<std::vector<std::string>> environment;
    Output output = Output::combined;
    // With Output::file: an open descriptor the child's standard output and error go to.
    int outputFile = -1;
    // A child still running after this long is killed (SIGKILL) with every process it started:
    // a child with a time-out runs in a process group of its own, which the kill ends whole.
    // Such a child is not in the terminal's foreground group: it must not read the terminal.
    std::optional<std::chrono::milliseconds> timeout;
    Input input = Input::inherited;
    std::string inputBytes;
    // Only the first bytes of the output are kept (at most maxOutputBytes).
    std::size_t outputLimit = maxOutputBytes;
};

struct Result {
    // The exit status, or 128 + the signal number when a signal ended the child.
    int exitStatus = 0;
    std::optional<int> signal;
    // The child outlived the request's timeout and was killed.
    bool timedOut = false;
    // Raw bytes as the child wrote them (see decodedOutput).
    std::string output;

    bool succeeded() const { return !signal && exitStatus == 0; }
    // The output as UTF-8, invalid bytes replaced, not trimmed.
    std::string decodedOutput() const;
};

// The child could not be started; what() is the system's description of errorNumber.
class SpawnError : public std::runtime_error {
public:
    SpawnError(const std::string& message, int errorNumber) : std::runtime_error(message), errorNumber(errorNumber) {}
    int errorNumber;
};

// Writing the child's input failed (EPIPE when it closed its input first). The child was not
// stopped: its output was still collected and its exit awaited before this was thrown.
class InputError : public std::runtime_error {
public:
    InputError(const std::string& message, int errorNumber) : std::runtime_error(message), errorNumber(errorNumber) {}
    int errorNumber;
};

// Starts the child, feeds its input, collects its output and waits for it to exit.
// Throws SpawnError or InputError.
Result run(const Request& request);

}  // namespace corvane::child_process
