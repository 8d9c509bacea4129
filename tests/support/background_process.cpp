/*
 * Starts a child with standard input on /dev/null, standard output on a pipe the parent reads, and
 * standard error in a temporary file that errorText() reads back. firstLine() buffers pipe data in
 * outText_ until a newline arrives. exited_ records a reaped child, so terminate() and the
 * destructor do not signal it again.
 */
#include "support/background_process.hpp"

#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::optional<std::string>>& environment) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-stderr-XXXXXX").string();
    // mkstemp fills in the XXXXXX in place, so pattern then holds the real name, kept for
    // errorText() and for removal.
    const int errorFd = ::mkstemp(pattern.data());
    if (errorFd < 0) throw std::runtime_error("mkstemp failed");
    errorPath_ = pattern;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(errorFd);
        throw std::runtime_error("pipe failed");
    }
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    SpawnSetup setup;
    setup.input = devNull;
    setup.output = out[1];
    setup.error = errorFd;
    setup.environment = environment;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    try {
        pid_ = spawnProcess(argv, setup);
    } catch (const std::exception&) {
        // Nothing runs: the first line is empty and there is nothing to stop.
        pid_ = -1;
        exited_ = true;
    }
    // The parent closes its copies of the child's ends, so the pipe reports end of file once the
    // child exits and firstLine() stops waiting.
    if (devNull >= 0) ::close(devNull);
    ::close(out[1]);
    ::close(errorFd);
    out_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
    // Only a started, unreaped child is signalled. SIGTERM gets ten seconds, then SIGKILL, and
    // waitpid reaps the child.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGTERM);
        if (waitExit(std::chrono::seconds(10)) == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ignored;
    std::filesystem::remove(errorPath_, ignored);
}

std::string BackgroundProcess::firstLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polling in 100 ms slices rechecks the deadline when no data comes. Bytes after the first
    // newline stay in outText_ for later calls.
    while (outText_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{out_, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        // End of file or a read error ends the wait early; with no newline buffered, the result is
        // empty.
        if (got <= 0) break;
        outText_.append(buffer, static_cast<std::size_t>(got));
    }
    const auto end = outText_.find('\n');
    return end == std::string::npos ? std::string() : outText_.substr(0, end);
}

int BackgroundProcess::terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || exited_) return -1;
    ::kill(pid_, SIGTERM);
    return waitExit(limit);
}

int BackgroundProcess::waitExit(std::chrono::milliseconds limit) {
    auto status = waitProcessFor(pid_, limit);
    // A timeout leaves exited_ false, so the destructor still stops the child.
    if (!status) return -1;
    exited_ = true;
    return *status;
}

std::string BackgroundProcess::errorText() const {
    std::ifstream in(errorPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace corvane::testing
