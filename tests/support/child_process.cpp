/*
 * Builds child environments, starts programs with posix_spawnp, forks children that run test code,
 * and reaps them into plain exit statuses. spawnProcess does the spawning: startProcess wraps it
 * with a preloaded stdin pipe and /dev/null outputs. forkRunning underlies runInChild,
 * runInChildWithin, runInChildren and runUnprivileged. Waiting goes through waitProcess or
 * waitProcessFor, which turn wait statuses into exit codes through exitStatus, so a death by
 * signal reads as 128 plus the signal number.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace {

// Returns argv-style pointers into the strings, ending in the nullptr the exec family requires;
// the strings must outlive the result and must not be resized, since each pointer points into a
// string's buffer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::map<std::string, std::string> merged;
    // Each NAME=value entry is split at its first '=', so a value may itself contain '='; entries
    // without '=' are dropped, and a later duplicate of a name wins.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Changes apply after inheritance: a value overrides, nullopt removes, and removing an absent
    // name does nothing. Because a std::map holds the result, the output comes sorted by name.
    for (const auto& [name, value] : changes) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

int spawnProcess(const std::vector<std::string>& argv, const SpawnSetup& setup) {
    if (argv.empty()) throw std::runtime_error("nothing to start");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The default-signal set only takes effect with POSIX_SPAWN_SETSIGDEF and the mask only with
    // POSIX_SPAWN_SETSIGMASK, so both flags are always set.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (setup.terminal) {
        // A new session: opening the terminal makes it the controlling terminal.
        flags |= POSIX_SPAWN_SETSID;
        // The terminal is opened as descriptor 0 and duplicated onto 1 and 2, so all three
        // standard streams share one open of it.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, setup.terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    } else {
        // Each non-negative descriptor is duplicated over its standard slot; -1 leaves that slot
        // as inherited.
        if (setup.input >= 0) posix_spawn_file_actions_adddup2(&actions, setup.input, STDIN_FILENO);
        if (setup.output >= 0) posix_spawn_file_actions_adddup2(&actions, setup.output, STDOUT_FILENO);
        if (setup.error >= 0) posix_spawn_file_actions_adddup2(&actions, setup.error, STDERR_FILENO);
    }
    // The directory change runs in the child only; the test process keeps its own working
    // directory.
    if (setup.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, setup.workingDirectory->c_str());
    // File actions run in order, so closing from 3 up comes after the dup2 steps and also closes
    // their source descriptors.
    if (setup.onlyStandardStreams) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, flags);

    // env and args must live until posix_spawnp returns because envp and argp point into them;
    // args is a copy because pointers() needs writable strings.
    auto env = environmentWith(setup.environment);
    auto envp = pointers(env);
    std::vector<std::string> args = argv;
    auto argp = pointers(args);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, which is why that number goes
    // to strerror.
    const int error = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
    // Actions and attributes are destroyed before the error check, so a failed start does not leak
    // them.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

// Example: a child killed by SIGKILL (9) gives 137; a status neither macro matches gives -1.
int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int startProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                 const std::string& input) {
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int in[2];
    // O_CLOEXEC keeps both pipe ends out of other children; dup2 into the child's stdin clears the
    // flag on that copy only.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Small inputs only: they must fit the pipe before the child reads.
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("input too large");
    ::close(in[1]);
    // The write end is already closed, so the child reads the input and then end of file.
    SpawnSetup setup;
    setup.input = in[0];
    setup.output = devNull;
    setup.error = devNull;
    setup.environment = environment;
    const int pid = spawnProcess(argv, setup);
    ::close(in[0]);
    ::close(devNull);
    // The parent has closed its copies of the read end and /dev/null; the child keeps its
    // duplicates as its standard streams.
    return pid;
}

int waitProcess(int pid) {
    int status = 0;
    // Retries when a signal interrupts the wait; any other failure, such as a pid that is not a
    // child, gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exitStatus(status);
}

std::optional<int> waitProcessFor(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Polls without blocking every 20 ms; waitpid returns 0 while the child runs. On timeout
        // the child is left running and unreaped.
        if (::waitpid(pid, &status, WNOHANG) == pid) return exitStatus(status);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// In the child, the body's result becomes the exit code, and any exception gives 1 (with its
// message printed for std::exception); _exit skips atexit handlers and stdio flushing.
pid_t forkRunning(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child failed: %s\n", error.what());
            code = 1;
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    return pid;
}

}  // namespace

int runInChild(const std::function<int()>& body) { return waitProcess(forkRunning(body)); }

std::optional<int> runInChildWithin(std::chrono::milliseconds limit, const std::function<int()>& body) {
    const pid_t pid = forkRunning(body);
    if (const auto status = waitProcessFor(pid, limit)) return status;
    ::kill(pid, SIGKILL);
    // Reaping the killed child keeps it from staying a zombie.
    waitProcess(pid);
    return std::nullopt;
}

std::vector<int> runInChildren(int count, const std::function<void(int)>& body) {
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        try {
            // Capturing index by reference still gives each child its own value, because fork
            // copies memory and the child runs body before the parent's loop advances.
            children.push_back(forkRunning([&] {
                body(index);
                return 0;
            }));
        } catch (...) {
            // When a later fork fails, the children already started are reaped before the error is
            // rethrown.
            for (const pid_t pid : children) waitProcess(pid);
            throw;
        }
    }
    std::vector<int> statuses;
    for (const pid_t pid : children) statuses.push_back(waitProcess(pid));
    return statuses;
}

int runUnprivileged(const std::vector<std::string>& handedOver, const std::function<int()>& body) {
    return runInChild([&] {
        // Only a root child changes owners and drops privileges; otherwise body runs as the
        // current user. The group is set before the user, since after setuid the process could no
        // longer change its group; 90 marks a failed lchown, 91 a failed setgid or setuid.
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            for (const auto& path : handedOver)
                if (::lchown(path.c_str(), nobody, nobody) != 0) return 90;
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 91;
        }
        return body();
    });
}

bool commandExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH, /usr/bin:/bin is searched. The loop runs while start <= size, so a trailing
    // ':' still tries an empty field, which gives "/name".
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace corvane::testing
