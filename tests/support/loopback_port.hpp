#pragma once
// Loopback ports for tests that must name a port before anything listens on it.
#include <cstdint>

namespace corvane::testing {

// A loopback port that was free a moment ago: bound to port 0, read back, released.
// Nothing listens on it until the test starts something there.
std::uint16_t freeLoopbackPort();

}  // namespace corvane::testing
