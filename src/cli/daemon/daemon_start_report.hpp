#pragma once
// A daemon child that cannot listen, or cannot make its configuration, tells the `start --daemon`
// that launched it why, through a pipe the launcher hands it (its descriptor named in the
// environment), so the launcher reports that failure at once instead of waiting out its
// readiness rounds.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli::DaemonStartReport {

inline constexpr const char* environmentName = "CORVANE_DAEMON_REPORT_FD";
// The descriptor the child finds the pipe on.
inline constexpr int childDescriptor = 3;
// A report is one short JSON line; anything longer is not one.
inline constexpr std::size_t maxReportBytes = 16 * 1024;

struct Failure {
    std::string code;
    std::string message;
    std::optional<std::string> suggestion;
    bool operator==(const Failure&) const = default;
};

// The child's failure as the launcher reports it.
class ReportedFailure : public std::runtime_error {
public:
    explicit ReportedFailure(Failure failure) : std::runtime_error(failure.message), failure(std::move(failure)) {}
    Failure failure;
};

std::string encode(const Failure& failure);
std::optional<Failure> decode(std::string_view line);

// Child side. Takes the pipe the environment names (a pipe at 3 or above only) and removes the
// name, so nothing this process starts inherits it.
void adoptFromEnvironment();
// Writes the failure and closes the pipe; nothing without a pipe.
void reportFailure(const Failure& failure);
// The listener is up: closes the pipe unwritten.
void reportListening();

// Launcher side: the pipe's read end, and the write end the child gets as childDescriptor.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // -1 when no pipe could be made (the launch goes on without reports).
    int childEnd() const { return writeEnd_; }
    // After the spawn: the child holds its own copy.
    void closeChildEnd();
    // Waits up to `limit` (the whole time once the child closed its end or when there is no
    // pipe) and returns the failure once its whole line has come.
    std::optional<Failure> wait(std::chrono::milliseconds limit);

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    bool ended_ = false;
    std::string received_;
};

// The environment with the report descriptor named.
std::vector<std::string> childEnvironment(char** inherited);

}  // namespace corvane::cli::DaemonStartReport
