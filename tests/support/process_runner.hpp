#pragma once
// Runs a program as a child process and captures what it prints: for tests that drive
// the built binaries the way users and other programs do.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessOptions {
    // Written to the child's standard input, which is then closed.
    std::string input;
    // Changes to the inherited environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> workingDirectory;
    // A child still running after this long is killed (status 128 + SIGKILL); guards against hangs.
    std::chrono::seconds timeout{60};
};

struct ProcessResult {
    // The exit status, or 128 + the signal number when a signal ended the child.
    int status = -1;
    std::string out;
    std::string err;
    bool timedOut = false;
};

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

#ifdef CORVANE_BINARY
// The corvane binary built beside the tests.
inline ProcessResult runCorvane(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
    return runProcess(CORVANE_BINARY, arguments, options);
}
#endif

}  // namespace corvane::testing
