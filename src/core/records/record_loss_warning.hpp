#pragma once
// A lost usage record or log entry never fails the request that caused it, but it must
// not pass unseen: a warning line on standard error (the background proxy's log) the first
// time, then, while records keep being lost, one line an interval with how many were lost
// since the last line, and one line when saving works again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

class RecordLossWarning {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds defaultInterval{60};

    // `lostUnit` names what is counted, in the plural: "exchanges not logged".
    explicit RecordLossWarning(std::string lostUnit, Clock::duration interval = defaultInterval,
                               Clock::time_point (*now)() = &Clock::now);

    // Counts `lost` records lost to this cause (0: saving cannot work, nothing lost yet). The
    // first call writes "Warning: <what>: <error>" at once; later losses are told at most once an
    // interval: "Warning: <what>: <error> (<unit> since the last warning: <n>)".
    void report(std::string_view what, std::string_view error, std::uint64_t lost = 1);
    // Saving works again. After a warning line, or with losses untold for an interval or more:
    // "<resumed> (<unit> since the last warning: <n>)." Cheap when there is nothing to tell.
    void recovered(std::string_view resumed);

private:
    std::string countText(std::uint64_t count) const;

    const std::string lostUnit_;
    const Clock::duration interval_;
    Clock::time_point (*const now_)();
    std::mutex lock_;
    bool written_ = false;  // a warning line was ever written
    bool told_ = false;     // a warning line was written since saving last worked
    Clock::time_point lastLine_{};
    std::uint64_t untold_ = 0;
    std::atomic<bool> pending_{false};  // told_ or untold_ > 0: recovered() has work
};

}  // namespace corvane
