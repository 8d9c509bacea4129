#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/root_command.hpp"
#include "cli/support/process_arguments.hpp"
#include "core/platform/process_identity.hpp"

int main(int argc, char** argv) {
    // Before anything else: any command may load a key.
    corvane::processes::hardenAtStart();
    // A key given with --key is blanked here once read, out of the process list.
    corvane::cli::processArguments::remember(argc, argv);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::optional<std::string> argumentZero;
    if (argc > 0 && argv[0]) argumentZero = argv[0];
    const int status = corvane::cli::runCorvane(arguments, std::cout, std::cerr, std::cin, std::move(argumentZero));
    std::cout.flush();
    // exit() rather than return: threads a command left running must not hold the process.
    std::exit(status);
}
