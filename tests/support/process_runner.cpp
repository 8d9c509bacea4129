/*
 * runProcess starts a program with three pipes and delivers the input and gathers the output and
 * errors in a single poll loop. The loop keeps going until both output pipes close, and kills the
 * child once the timeout passes. Pipe owns both ends of one pipe and closes each end at most once,
 * including when an exception unwinds.
 */
#include "support/process_runner.hpp"

#include "support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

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

}  // namespace

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    // One pipe each for the child's standard input, output and error.
    Pipe input, output, error;

    SpawnSetup setup;
    setup.input = input.read;
    setup.output = output.write;
    setup.error = error.write;
    setup.workingDirectory = options.workingDirectory;
    setup.environment = options.environment;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int pid = spawnProcess(argv, setup);

    // A child that exits without reading its input must not kill the test with SIGPIPE.
    static const bool ignoringBrokenPipes = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringBrokenPipes;

    // The parent closes the child's ends; otherwise the output pipes would never report end of
    // file.
    input.closeRead();
    output.closeWrite();
    error.closeWrite();
    // Non-blocking, so writing a large input cannot stall the loop while the child's output fills
    // its pipe.
    fcntl(input.write, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    std::size_t written = 0;
    // Empty input closes standard input at once, so the child reads end of file right away.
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
        // Each poll waits at most one second, and the deadline is checked again every round.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        // EINTR starts a new round; any other poll failure ends the loop.
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t index = 0; index < count && ready > 0; ++index) {
            if (!fds[index].revents) continue;
            if (fds[index].fd == input.write) {
                const ssize_t sent = ::write(input.write, options.input.data() + written, options.input.size() - written);
                if (sent > 0) written += static_cast<std::size_t>(sent);
                // A hard write error, such as the child closing its input, counts all input as
                // sent so the write end gets closed.
                if (sent < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
                if (written >= options.input.size()) input.closeWrite();
                continue;
            }
            // A read of 0 or a hard error closes that pipe; once both are closed, the loop ends.
            const ssize_t received = ::read(fds[index].fd, buffer, sizeof buffer);
            if (received > 0) {
                (fds[index].fd == output.read ? result.out : result.err).append(buffer, static_cast<std::size_t>(received));
            } else if (received == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[index].fd == output.read) output.closeRead();
                else error.closeRead();
            }
        }
    }
    // After a timeout or an early end of output, the input end may still be open.
    input.closeWrite();

    // After a timeout the child has been sent SIGKILL, so this wait ends.
    result.status = waitProcess(pid);
    return result;
}

}  // namespace corvane::testing
