/*
 * Reads and raises the soft RLIMIT_NOFILE, mapping an unlimited value to the largest 64-bit number
 * and reporting 1024 when the limit cannot be read.
 */
#include "core/platform/open_file_limit.hpp"

#include <algorithm>
#include <sys/resource.h>

namespace corvane::openfiles {

namespace {

std::uint64_t asNumber(rlim_t value) {
    return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t softLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return asNumber(limit.rlim_cur);
}

std::uint64_t raiseSoftLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    // A hard limit of 4096 gives 4096 here, and an unlimited one gives 65536. A soft limit already
    // at or above this is left alone, never lowered.
    const std::uint64_t wanted = std::min(asNumber(limit.rlim_max), wantedSoftLimit);
    if (asNumber(limit.rlim_cur) < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(wanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
    }
    return asNumber(limit.rlim_cur);
}

}  // namespace corvane::openfiles
