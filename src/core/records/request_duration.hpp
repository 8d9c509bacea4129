#pragma once
#include <cstdint>
#include <optional>

namespace corvane {

// A request's duration in whole milliseconds, halves away from zero; none when it is not
// finite or does not fit in 64 bits (only a damaged journal holds such). Every report treats
// it alike: shown as "?", the request still counted, and left out of latency averages.
std::optional<std::int64_t> durationMilliseconds(double seconds);

}  // namespace corvane
