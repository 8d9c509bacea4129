#pragma once
// A broken property stops the run with its name, which the finding's log keeps.
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void brokenProperty(const char* property) {
    std::fprintf(stderr, "broken property: %s\n", property);
    std::abort();
}

inline void requireProperty(bool holds, const char* property) {
    if (!holds) brokenProperty(property);
}
