#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/format/dates.hpp"

namespace corvane {

// When an exchange began: the wall-clock time its records carry, and the monotonic instant its
// duration is measured from, so that a wall clock set back or forward never changes a duration.
struct ExchangeStart {
    using Monotonic = std::chrono::steady_clock;

    dates::TimePoint wallClock{};
    Monotonic::time_point monotonic{};

    static ExchangeStart now() { return {dates::now(), Monotonic::now()}; }
    // Seconds from the start to `end` on the monotonic clock; never negative.
    double secondsUntil(Monotonic::time_point end) const;
    double elapsedSeconds() const { return secondsUntil(Monotonic::now()); }
};

// A request's duration in whole milliseconds, halves away from zero; none when it is negative,
// not finite or does not fit in 64 bits (only a damaged journal, or one written while durations
// followed the wall clock, holds such). Every report treats it alike: shown as "?", the request
// still counted, and left out of latency averages.
std::optional<std::int64_t> durationMilliseconds(double seconds);

}  // namespace corvane
