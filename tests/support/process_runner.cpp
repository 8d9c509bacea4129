#include "support/process_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::testing {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    Pipe input, output, error;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error.write, STDERR_FILENO);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = childEnvironment(options.environment);
    auto argvPointers = pointers(argv);
    auto envpPointers = pointers(envp);

    // The child starts with default signal handling and nothing blocked, whatever the test runner did.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(), envpPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("posix_spawn " + program.string() + ": " + std::strerror(spawned));

    // A child that exits without reading its input must not kill the test with SIGPIPE.
    static const bool ignoringBrokenPipes = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringBrokenPipes;

    input.closeRead();
    output.closeWrite();
    error.closeWrite();
    fcntl(input.write, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    std::size_t written = 0;
    if (options.input.empty()) input.closeWrite();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];

    while (output.read >= 0 || error.read >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        if (output.read >= 0) fds[count++] = {output.read, POLLIN, 0};
        if (error.read >= 0) fds[count++] = {error.read, POLLIN, 0};
        if (input.write >= 0) fds[count++] = {input.write, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t index = 0; index < count && ready > 0; ++index) {
            if (!fds[index].revents) continue;
            if (fds[index].fd == input.write) {
                const ssize_t sent = ::write(input.write, options.input.data() + written, options.input.size() - written);
                if (sent > 0) written += static_cast<std::size_t>(sent);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
                if (written >= options.input.size()) input.closeWrite();
                continue;
            }
            const ssize_t received = ::read(fds[index].fd, buffer, sizeof buffer);
            if (received > 0) {
                (fds[index].fd == output.read ? result.out : result.err).append(buffer, static_cast<std::size_t>(received));
            } else if (received == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[index].fd == output.read) output.closeRead();
                else error.closeRead();
            }
        }
    }
    input.closeWrite();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace corvane::testing
