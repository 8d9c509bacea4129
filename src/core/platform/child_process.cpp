#include "core/platform/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format/text.hpp"

extern char** environ;

namespace corvane::child_process {
namespace {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Signals this program may ignore or handle: the child starts with their default action.
void resetSignals(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                       SIGTTIN, SIGTTOU}) {
        sigaddset(&defaults, signal);
    }
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// A descriptor that becomes readable when the child exits; -1 where the kernel has none.
int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// The collected output, capped: bytes beyond the limit are read and dropped.
struct Sink {
    std::string& output;
    std::size_t limit;
    bool& truncated;

    void append(const char* bytes, std::size_t count) {
        const std::size_t room = output.size() >= limit ? 0 : limit - output.size();
        if (count > room) truncated = true;
        output.append(bytes, std::min(count, room));
    }
};

// Reads whatever is in the pipe now; false once it reached the end or failed.
bool drain(int fd, Sink& output) {
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::optional<int> reap(pid_t pid, bool block) {
    int status = 0;
    while (true) {
        const pid_t result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (result == pid) return status;
        if (result == 0) return std::nullopt;
        if (errno == EINTR) continue;
        throw SpawnError("Could not wait for the child process: " + std::string(std::strerror(errno)), errno);
    }
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The poll time-out in milliseconds: `otherwise` without a deadline, else what is left of it.
int pollBudget(const Deadline& deadline, int otherwise) {
    if (!deadline) return otherwise;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    const int budget = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    return otherwise < 0 ? budget : std::min(budget, otherwise);
}

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

int killAndReap(pid_t pid, bool& timedOut) {
    timedOut = true;
    ::kill(pid, SIGKILL);
    return *reap(pid, true);
}

// Waits for the exit, killing the child once the deadline passes.
int awaitExit(pid_t pid, int exitWatch, const Deadline& deadline, bool& timedOut) {
    if (!deadline) return *reap(pid, true);
    while (true) {
        if (const auto status = reap(pid, false)) return *status;
        if (expired(deadline)) return killAndReap(pid, timedOut);
        pollfd watched{exitWatch, POLLIN, 0};
        ::poll(&watched, exitWatch >= 0 ? 1 : 0, pollBudget(deadline, exitWatch >= 0 ? -1 : 10));
    }
}

// Collects the pipe until the child exits (and what it left in the pipe), or until the
// pipe ends and then waits for the exit.
int collect(pid_t pid, int readFd, Sink& output, const Deadline& deadline, bool& timedOut) {
    Descriptor exitWatch(openProcessDescriptor(pid));
    bool pipeOpen = true;
    while (pipeOpen) {
        if (expired(deadline)) return killAndReap(pid, timedOut);
        pollfd watched[2] = {{readFd, POLLIN, 0}, {exitWatch.get(), POLLIN, 0}};
        const int ready = ::poll(watched, exitWatch.get() >= 0 ? 2 : 1,
                                 pollBudget(deadline, exitWatch.get() >= 0 ? -1 : 50));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && watched[0].revents != 0) pipeOpen = drain(readFd, output);
        if (!pipeOpen) break;
        if (exitWatch.get() >= 0 && (ready <= 0 || watched[1].revents == 0)) continue;
        if (const auto status = reap(pid, false)) {
            drain(readFd, output);
            return *status;
        }
    }
    return awaitExit(pid, exitWatch.get(), deadline, timedOut);
}

}  // namespace

std::string Result::decodedOutput() const { return text::repairUtf8(output); }

Result run(const Request& request) {
    SpawnSetup spawn;
    Descriptor readEnd;
    Descriptor writeEnd;
    if (request.output != Output::inherited) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::strerror(errno), errno);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDOUT_FILENO);
        if (request.output == Output::combined) {
            ::posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDERR_FILENO);
        } else {
            ::posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
    }
    if (request.nullInput) ::posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    resetSignals(spawn.attributes);

    std::vector<std::string> arguments;
    arguments.push_back(request.argumentZero.empty() ? request.executable.string() : request.argumentZero);
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    auto argv = pointers(arguments);
    std::vector<std::string> environment = request.environment.value_or(std::vector<std::string>{});
    auto envp = pointers(environment);

    pid_t pid = 0;
    const int failure = ::posix_spawn(&pid, request.executable.c_str(), &spawn.actions, &spawn.attributes,
                                      argv.data(), request.environment ? envp.data() : environ);
    if (failure != 0) throw SpawnError(std::strerror(failure), failure);
    // Only the child keeps the write end, so the pipe ends when the child's side closes it.
    writeEnd.reset();

    Result result;
    Deadline deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;
    int status = 0;
    if (request.output == Output::inherited) {
        Descriptor exitWatch(deadline ? openProcessDescriptor(pid) : -1);
        status = awaitExit(pid, exitWatch.get(), deadline, result.timedOut);
    } else {
        Sink sink{result.output, request.outputLimit, result.outputTruncated};
        status = collect(pid, readEnd.get(), sink, deadline, result.timedOut);
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exitStatus = 128 + WTERMSIG(status);
    } else {
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace corvane::child_process
