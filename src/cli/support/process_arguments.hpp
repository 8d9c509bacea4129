#pragma once
// The program's own argument memory, which the process list shows. A secret passed
// on the command line is overwritten there once it has been read.
#include <string_view>

namespace corvane::cli::processArguments {

// From main: the arguments as the kernel laid them out.
void remember(int argc, char** argv);
// Overwrites the value of `option` ("--key value" or "--key=value") with '*' in place;
// every other argument stays as it was. Nothing without remember().
void scrubOptionValue(std::string_view option);

}  // namespace corvane::cli::processArguments
