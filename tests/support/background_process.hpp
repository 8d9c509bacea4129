#pragma once
// A program left running in the background (a proxy, a server) with its standard output on a
// pipe. It is always stopped: terminate() sends SIGTERM, and the destructor does the same for
// one that is still running, then SIGKILL when it does not end.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

class BackgroundProcess {
public:
    // `environment` changes the inherited environment: a value sets, nullopt removes.
    // Standard input is /dev/null; standard error goes to a private temporary file.
    BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::optional<std::string>>& environment = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The first line on standard output, or empty when none came in time or the program ended.
    std::string firstLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // SIGTERM, then the exit status (128 + signal for a signal), or -1 when it does not end in time.
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The exit status without a signal (as terminate), or -1 when it does not end in time.
    int waitExit(std::chrono::milliseconds limit);
    // What the program wrote to standard error so far.
    std::string errorText() const;

private:

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string outText_;
    std::string errorPath_;
};

}  // namespace corvane::testing
