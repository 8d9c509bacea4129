/*
 * Measures an exchange's elapsed time on the steady clock and turns seconds into whole
 * milliseconds, refusing values that cannot be represented.
 */
#include "core/records/request_duration.hpp"

#include <cmath>

namespace corvane {

double ExchangeStart::secondsUntil(Monotonic::time_point end) const {
    if (end <= monotonic) return 0;
    return std::chrono::duration<double>(end - monotonic).count();
}

std::optional<std::int64_t> durationMilliseconds(double seconds) {
    const double milliseconds = std::round(seconds * 1000.0);
    // The test is written negated so that NaN fails too; 2^63 is the first double past the int64
    // range.
    if (!(milliseconds >= 0 && milliseconds < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(milliseconds);
}

}  // namespace corvane
