#pragma once
// Loopback ports for tests that must name a port before anything listens on it.
#include <cstdint>

namespace corvane::testing {

// A loopback port that was free a moment ago, chosen below the system's range for ports it
// hands out by itself, so no bind to port 0 or outgoing connection takes it meanwhile.
// Nothing listens on it until the test starts something there.
std::uint16_t freeLoopbackPort();

// A loopback port held bound but not listening for this object's life: connections to it are
// refused, and no other socket (nor another test's free port) can take it meanwhile.
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort();
    ~ReservedLoopbackPort();
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace corvane::testing
