#pragma once
// Tests that need a fixed port (the route report's 4000) run in a network namespace of their
// own with only loopback up, never on the machine's shared port. Needs root (CI runs as root).
#include <functional>

namespace corvane::testing {

// Whether this process may make a private network namespace.
bool privateNetworkAvailable();

// Forks; the child enters a new network namespace, brings loopback up and runs `body`,
// exiting with its result (1 when it throws, 97 when the namespace cannot be made).
// Returns the child's exit status.
int runInPrivateNetwork(const std::function<int()>& body);

}  // namespace corvane::testing
