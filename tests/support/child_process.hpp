#pragma once
// Running programs and forked children from tests.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessResult {
    int exitStatus = -1;  // 128 + signal when killed by one
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string input;                                        // written to standard input, then closed
    std::map<std::string, std::optional<std::string>> env;    // changes to this process's environment
    std::optional<std::string> stdinPath;                     // a file opened as standard input instead
};

// Spawns argv[0] (looked up in PATH), waits for it and collects both outputs.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a process without waiting; returns its pid. Standard output and error go to /dev/null.
int startProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
int waitProcess(int pid);

// Forks; the child runs `body` and exits with its result (1 when it throws). Returns the exit status.
int runInChild(const std::function<int()>& body);

// Runs `body` in a child that has given up root (when it is root), after handing the given
// paths to that user, so permission bits apply even when the tests run as root.
int runUnprivileged(const std::vector<std::string>& handedOver, const std::function<int()>& body);

bool commandExists(const std::string& name);

}  // namespace corvane::testing
