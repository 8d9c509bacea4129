// The fake provider of tests/support as a program of its own: prints {"upstream_port":N} on one
// line and serves until standard input closes or a termination signal arrives. The end-to-end
// suites put `corvane start` in front of it.
#include <csignal>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "support/fake_upstream.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
}

int main() {
    corvane::testing::FakeUpstream upstream(2);
    std::cout << "{\"upstream_port\":" << upstream.port() << "}" << std::endl;
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::thread watcher([] {
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        stopRequested = 1;
    });
    watcher.detach();
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
