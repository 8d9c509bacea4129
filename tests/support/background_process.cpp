#include "support/background_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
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

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::optional<std::string>>& environment) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-stderr-XXXXXX").string();
    const int errorFd = ::mkstemp(pattern.data());
    if (errorFd < 0) throw std::runtime_error("mkstemp failed");
    errorPath_ = pattern;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(errorFd);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argvPointers = pointers(argv);
    auto env = environmentWith(environment);
    auto envPointers = pointers(env);
    const int failed =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(errorFd);
    out_ = out[0];
    if (failed != 0) {
        pid_ = -1;
        exited_ = true;
    }
}

BackgroundProcess::~BackgroundProcess() {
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
    while (outText_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{out_, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string BackgroundProcess::errorText() const {
    std::ifstream in(errorPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace corvane::testing
