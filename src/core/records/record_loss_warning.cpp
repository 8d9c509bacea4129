#include "core/records/record_loss_warning.hpp"

#include <unistd.h>

namespace corvane {

namespace {

void writeLine(std::string line) {
    line += '\n';
    // One write, so the line is not interleaved with other output.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

RecordLossWarning::RecordLossWarning(std::string lostUnit, Clock::duration interval, Clock::time_point (*now)())
    : lostUnit_(std::move(lostUnit)), interval_(interval), now_(now) {}

std::string RecordLossWarning::countText(std::uint64_t count) const {
    return " (" + lostUnit_ + " since the last warning: " + std::to_string(count) + ")";
}

void RecordLossWarning::report(std::string_view what, std::string_view error, std::uint64_t lost) {
    std::lock_guard guard(lock_);
    untold_ += lost;
    pending_ = true;
    const auto now = now_();
    // The first line names the cause, and stands for what was lost with it.
    const bool first = !written_;
    if (!first && !(untold_ > 0 && now - lastLine_ >= interval_)) return;
    std::string line = "Warning: ";
    line += what;
    if (!error.empty()) {
        line += ": ";
        line += error;
    }
    if (!first) line += countText(untold_);
    untold_ = 0;
    written_ = true;
    told_ = true;
    lastLine_ = now;
    writeLine(std::move(line));
}

void RecordLossWarning::recovered(std::string_view resumed) {
    if (!pending_.load(std::memory_order_relaxed)) return;
    std::lock_guard guard(lock_);
    const auto now = now_();
    if (!told_ && !(untold_ > 0 && now - lastLine_ >= interval_)) return;
    std::string line(resumed);
    if (untold_ > 0) line += countText(untold_);
    line += '.';
    untold_ = 0;
    told_ = false;
    lastLine_ = now;
    pending_ = false;
    writeLine(std::move(line));
}

}  // namespace corvane
