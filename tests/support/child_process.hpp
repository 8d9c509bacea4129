#pragma once
// Forked children and started programs for tests: the one place that builds a child's
// environment, spawns it and reaps it (process_runner.hpp runs a program to its end,
// background_process.hpp keeps one running, pseudo_terminal.hpp talks to one on a terminal).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Changes to the inherited environment: a value sets, nullopt removes.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// The inherited environment with `changes` applied, as NAME=value texts.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes);

struct SpawnSetup {
    // Descriptors that become standard input, output and error (-1 keeps the test's own).
    int input = -1;
    int output = -1;
    int error = -1;
    // Instead of the three above: this terminal, which also becomes the controlling
    // terminal of the child's new session.
    std::optional<std::string> terminal;
    std::optional<std::filesystem::path> workingDirectory;
    EnvironmentChanges environment;
    // The child keeps only its standard streams, whatever the test process inherited.
    bool onlyStandardStreams = false;
};

// Starts argv[0] (looked up on PATH when it names no folder) with default signal handling
// and no blocked signals, whatever the test runner set; throws when it cannot start.
int spawnProcess(const std::vector<std::string>& argv, const SpawnSetup& setup);

// The exit status of a reaped child, or 128 + the signal number when a signal ended it.
int exitStatus(int waitStatus);
int waitProcess(int pid);
// The exit status when the child ends within `limit`; nullopt while it still runs.
std::optional<int> waitProcessFor(int pid, std::chrono::milliseconds limit);

// Starts a process without waiting; returns its pid. `input` is its standard input (then closed);
// standard output and error go to /dev/null.
int startProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
                 const std::string& input = "");

// Forks; the child runs `body` and exits with its result (1 when it throws). Returns the exit status.
int runInChild(const std::function<int()>& body);
// The same, bounded: a child still running after `limit` is killed and the answer is nullopt.
std::optional<int> runInChildWithin(std::chrono::milliseconds limit, const std::function<int()>& body);
// Forks `count` children at once; child i runs `body(i)` and exits 0, or 1 when it throws.
// Returns their exit statuses in order, once all have ended.
std::vector<int> runInChildren(int count, const std::function<void(int)>& body);

// Runs `body` in a child that has given up root (when it is root), after handing the given
// paths to that user, so permission bits apply even when the tests run as root.
int runUnprivileged(const std::vector<std::string>& handedOver, const std::function<int()>& body);

bool commandExists(const std::string& name);

}  // namespace corvane::testing
