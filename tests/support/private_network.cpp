/*
 * Runs code in forked children that first enter a new network namespace and bring up its loopback
 * interface. privateNetworkAvailable checks this by trying the same setup in a child that does
 * nothing else.
 */
#include "support/private_network.hpp"

#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace corvane::testing {
namespace {

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags were read first, so OR-ing keeps the interface's other flags while marking it up
    // and running.
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

}  // namespace

bool privateNetworkAvailable() {
    return runInChild([] { return ::unshare(CLONE_NEWNET) == 0 && bringLoopbackUp() ? 0 : 1; }) == 0;
}

int runInPrivateNetwork(const std::function<int()>& body) {
    return runInChild([&] {
        // 97 separates a failed namespace setup from the body's own exit codes.
        if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) return 97;
        return body();
    });
}

}  // namespace corvane::testing
