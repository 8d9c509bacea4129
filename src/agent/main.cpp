#include "agent/corvane_agent.hpp"

// Takes no arguments and parses none.
int main() { corvane::CorvaneAgent::main(); }
