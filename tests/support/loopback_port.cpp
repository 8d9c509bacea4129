#include "support/loopback_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Where freeLoopbackPort starts choosing: above the ports services commonly take.
constexpr unsigned firstChosenPort = 20000;

// A socket bound to loopback `port` (no SO_REUSEADDR), or -1 when it is taken.
int bindLoopbackPort(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// A socket bound to a loopback port the system picks (no SO_REUSEADDR, so nothing else can
// bind it while it is open).
int bindAnyLoopbackPort(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!bound) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
    // Below the range the system hands out by itself: between this call and the test's own
    // start there, no other test's bind to port 0 and no outgoing connection can take it.
    unsigned low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low >> high)) low = 32768;
    if (low > firstChosenPort + 1000) {
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<unsigned> ports(firstChosenPort, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<std::uint16_t>(ports(pick));
            if (const int fd = bindLoopbackPort(port); fd >= 0) {
                ::close(fd);
                return port;
            }
        }
    }
    std::uint16_t port = 0;
    ::close(bindAnyLoopbackPort(port));
    return port;
}

ReservedLoopbackPort::ReservedLoopbackPort() { descriptor_ = bindAnyLoopbackPort(port_); }

ReservedLoopbackPort::~ReservedLoopbackPort() { ::close(descriptor_); }

}  // namespace corvane::testing
