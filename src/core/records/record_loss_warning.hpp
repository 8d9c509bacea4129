#pragma once
// A lost usage record or log entry never fails the request that caused it, but it must
// not pass unseen: one warning line on standard error (the background proxy's log) per
// cause, the first time it happens.
#include <atomic>
#include <string_view>

namespace corvane {

class RecordLossWarning {
public:
    // Writes "Warning: <what>: <error>" the first time; later calls do nothing.
    void report(std::string_view what, std::string_view error);

private:
    std::atomic<bool> reported_{false};
};

}  // namespace corvane
