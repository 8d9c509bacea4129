#pragma once
// Forked children and background programs for tests (process_runner.hpp runs a program to its end).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Starts a process without waiting; returns its pid. `input` is its standard input (then closed);
// standard output and error go to /dev/null.
int startProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& environment = {},
                 const std::string& input = "");
int waitProcess(int pid);

// Forks; the child runs `body` and exits with its result (1 when it throws). Returns the exit status.
int runInChild(const std::function<int()>& body);

// Runs `body` in a child that has given up root (when it is root), after handing the given
// paths to that user, so permission bits apply even when the tests run as root.
int runUnprivileged(const std::vector<std::string>& handedOver, const std::function<int()>& body);

bool commandExists(const std::string& name);

}  // namespace corvane::testing
