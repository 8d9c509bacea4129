#include "core/records/record_loss_warning.hpp"

#include <string>
#include <unistd.h>

namespace corvane {

void RecordLossWarning::report(std::string_view what, std::string_view error) {
    if (reported_.exchange(true)) return;
    std::string line = "Warning: ";
    line += what;
    if (!error.empty()) {
        line += ": ";
        line += error;
    }
    line += '\n';
    // One write, so the line is not interleaved with other output.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace corvane
