#pragma once
// Token and count sums that stop at the 64-bit limits instead of wrapping: only a damaged
// journal holds numbers that large, and reading one must never fail on them.
#include <cstdint>
#include <limits>

namespace corvane {

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace corvane
