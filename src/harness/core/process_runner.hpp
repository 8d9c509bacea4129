#pragma once
// The one way the harness runs a child program and collects its status and output.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wayloft {

struct CommandResult {
    // The exit code, or the signal number for a child ended by a signal.
    std::int32_t status = 0;
    std::string stdout;  // UTF-8, invalid bytes replaced by U+FFFD, untrimmed
    std::string stderr;
};

using Environment = std::map<std::string, std::string>;

class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // `executable` is run as given (no PATH search); a given environment is the child's whole
    // environment. Returns once the child has exited, whatever its status; throws
    // std::system_error when it cannot be started or its output cannot be collected.
    virtual CommandResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              const std::optional<Environment>& environment = std::nullopt) = 0;
};

// Output goes to two private files in a scratch folder, never to pipes, so a child can write
// any amount without waiting on us; the folder is removed on every path. No time limit.
class ProcessRunner final : public CommandRunning {
public:
    CommandResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      const std::optional<Environment>& environment = std::nullopt) override;

    // Whether the call that made this scratch folder still runs. The call holds a shared flock
    // on the folder itself, which the kernel drops however its process ends (in any PID
    // namespace), so a folder nobody holds was left by a killed process. One that cannot be
    // told counts as in use.
    static bool scratchInUse(const std::filesystem::path& folder);
};

}  // namespace wayloft
