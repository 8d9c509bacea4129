#include "support/loopback_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::testing {

namespace {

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
    std::uint16_t port = 0;
    ::close(bindAnyLoopbackPort(port));
    return port;
}

ReservedLoopbackPort::ReservedLoopbackPort() { descriptor_ = bindAnyLoopbackPort(port_); }

ReservedLoopbackPort::~ReservedLoopbackPort() { ::close(descriptor_); }

}  // namespace corvane::testing
