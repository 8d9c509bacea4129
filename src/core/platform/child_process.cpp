#include "core/platform/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format/text.hpp"
#include "core/platform/spawn_setup.hpp"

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

void append(std::string& output, const char* bytes, std::size_t count, std::size_t limit) {
    if (output.size() >= limit) return;
    output.append(bytes, std::min(count, limit - output.size()));
}

// Reads whatever is in the pipe now; false once it reached the end or failed.
bool drain(int fd, std::string& output, std::size_t limit) {
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            append(output, buffer, static_cast<std::size_t>(count), limit);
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

// A child run with a time-out leads a process group of its own (see run): the group goes with
// it, so nothing the child started outlives the time-out.
int killAndReap(pid_t pid, bool& timedOut) {
    timedOut = true;
    ::kill(-pid, SIGKILL);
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

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this process: it is
// blocked on this thread while the child's input is written, and one raised meanwhile is taken back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        wasPending_ = pending();
    }
    ~SigpipeBlock() {
        if (!wasPending_ && pending()) {
            const timespec none{0, 0};
            ::sigtimedwait(&pipe_, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    static bool pending() {
        sigset_t set;
        sigemptyset(&set);
        return ::sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
};

// The bytes still to write to the child's input (a non-blocking pipe). The pipe is closed once
// all are written or the child can take no more, so the child sees the end of its input.
struct InputFeed {
    Descriptor fd;
    std::string_view pending;
    int error = 0;

    bool active() const { return fd.get() >= 0; }
    // Writes what the pipe takes now.
    void write() {
        while (!pending.empty()) {
            const ssize_t count = ::write(fd.get(), pending.data(), pending.size());
            if (count > 0) {
                pending.remove_prefix(static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            error = count < 0 ? errno : EIO;
            break;
        }
        fd.reset();
    }
    // The child has exited: what it did not take is a failed write.
    void finish() {
        if (!active()) return;
        write();
        if (active()) {
            error = EPIPE;
            fd.reset();
        }
    }
};

// Feeds the input and collects the pipe until the child exits (and what it left in the pipe),
// or until there is nothing left to move and then waits for the exit.
int collect(pid_t pid, int readFd, std::string& output, std::size_t limit, InputFeed& input,
            const Deadline& deadline, bool& timedOut) {
    Descriptor exitWatch(openProcessDescriptor(pid));
    bool pipeOpen = readFd >= 0;
    while (pipeOpen || input.active()) {
        if (expired(deadline)) return killAndReap(pid, timedOut);
        pollfd watched[3];
        nfds_t count = 0;
        int readSlot = -1, inputSlot = -1, exitSlot = -1;
        if (pipeOpen) {
            readSlot = static_cast<int>(count);
            watched[count++] = {readFd, POLLIN, 0};
        }
        if (input.active()) {
            inputSlot = static_cast<int>(count);
            watched[count++] = {input.fd.get(), POLLOUT, 0};
        }
        if (exitWatch.get() >= 0) {
            exitSlot = static_cast<int>(count);
            watched[count++] = {exitWatch.get(), POLLIN, 0};
        }
        const int ready = ::poll(watched, count, pollBudget(deadline, exitSlot >= 0 ? -1 : 50));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && inputSlot >= 0 && watched[inputSlot].revents != 0) input.write();
        if (ready > 0 && readSlot >= 0 && watched[readSlot].revents != 0) pipeOpen = drain(readFd, output, limit);
        if (exitSlot >= 0 && (ready <= 0 || watched[exitSlot].revents == 0)) continue;
        if (const auto status = reap(pid, false)) {
            if (readFd >= 0) drain(readFd, output, limit);
            return *status;
        }
    }
    return awaitExit(pid, exitWatch.get(), deadline, timedOut);
}

}  // namespace

std::string Result::decodedOutput() const { return text::repairUtf8(output); }

Result run(const Request& request) {
    PosixSpawnSetup spawn;
    Descriptor readEnd;
    Descriptor writeEnd;
    if (request.output == Output::file) {
        if (request.outputFile < 0) throw SpawnError(std::strerror(EBADF), EBADF);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, request.outputFile, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, request.outputFile, STDERR_FILENO);
    } else if (request.output != Output::inherited) {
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
    InputFeed input;
    Descriptor inputReadEnd;
    if (request.input == Input::bytes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::strerror(errno), errno);
        inputReadEnd.reset(fds[0]);
        input.fd.reset(fds[1]);
        input.pending = request.inputBytes;
        ::fcntl(input.fd.get(), F_SETFL, ::fcntl(input.fd.get(), F_GETFL) | O_NONBLOCK);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, inputReadEnd.get(), STDIN_FILENO);
    } else if (request.input == Input::none) {
        ::posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    resetSignals(spawn.attributes);
    if (request.timeout) {
        short flags = 0;
        ::posix_spawnattr_getflags(&spawn.attributes, &flags);
        ::posix_spawnattr_setpgroup(&spawn.attributes, 0);
        ::posix_spawnattr_setflags(&spawn.attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    }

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
    inputReadEnd.reset();

    Result result;
    Deadline deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;
    int status = 0;
    {
        std::optional<SigpipeBlock> quiet;
        if (input.active()) {
            quiet.emplace();
            input.write();
        }
        status = collect(pid, readEnd.get(), result.output, std::min(request.outputLimit, maxOutputBytes), input,
                         deadline, result.timedOut);
        input.finish();
    }
    // A child killed for its time-out says so in the result; its unread input is no separate failure.
    if (input.error != 0 && !result.timedOut) {
        throw InputError("Could not write to the child's input: " + std::string(std::strerror(input.error)),
                         input.error);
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
