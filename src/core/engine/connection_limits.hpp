#pragma once
// How long a client connection may hold on without moving, and how many the server
// keeps open at once. The defaults are the server's; tests shorten them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane {

struct ConnectionLimits {
    // No byte of a next request for this long while waiting for one (keep-alive idle).
    static constexpr std::chrono::milliseconds defaultIdle{60'000};
    // A request head not complete this long after its first byte.
    static constexpr std::chrono::milliseconds defaultHead{30'000};
    // A request body that makes no progress for this long.
    static constexpr std::chrono::milliseconds defaultBodyStall{30'000};
    // A request body not complete this long after its head, however it moves: the largest
    // body (10 MiB) at 175 KB/s, far below what a loopback client sends.
    static constexpr std::chrono::milliseconds defaultBody{60'000};

    std::chrono::milliseconds idle = defaultIdle;
    std::chrono::milliseconds head = defaultHead;
    std::chrono::milliseconds bodyStall = defaultBodyStall;
    std::chrono::milliseconds body = defaultBody;
    // Open client connections at which accepting pauses; 0 derives it from the open-file limit.
    std::size_t maxConnections = 0;
};

}  // namespace corvane

namespace corvane {

// Descriptors kept aside from client connections: the listener, the loops, journal and
// log files, curl's own.
inline constexpr std::uint64_t descriptorReserve = 64;

// Each exchange also holds an upstream socket: about half of what the reserve leaves.
inline std::size_t connectionCapFor(std::uint64_t openFileLimit) {
    if (openFileLimit <= 4 * descriptorReserve) return static_cast<std::size_t>(std::max<std::uint64_t>(openFileLimit / 4, 1));
    const std::uint64_t cap = (openFileLimit - descriptorReserve) / 2;
    return cap > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(cap);
}

}  // namespace corvane
