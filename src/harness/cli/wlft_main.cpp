/*
 * Process entry point, with the exit status coming from Main::main.
 */
#include "harness/cli/main.hpp"

int main(int argc, char** argv) { return wayloft::Main::main(argc, argv); }
