#include "agent/corvane_agent.hpp"
#include "core/platform/process_identity.hpp"

// Takes no arguments and parses none.
int main() {
    // Until the engine takes over (its exec makes it dumpable again) this process holds the credential.
    corvane::processes::hardenAtStart();
    corvane::CorvaneAgent::main();
}
