/*
 * Hides the value of a secret command-line option in the process's own argument strings, so the
 * process list no longer shows it. main passes argv to remember() once; scrubOptionValue() later
 * rewrites those strings in place, and does nothing if remember() was never called.
 */
#include "cli/support/process_arguments.hpp"

namespace corvane::cli::processArguments {
namespace {

int rememberedCount = 0;
char** rememberedValues = nullptr;

void overwrite(char* value) {
    for (char* at = value; *at != '\0'; ++at) *at = '*';
}

}  // namespace

void remember(int argc, char** argv) {
    rememberedCount = argc;
    rememberedValues = argv;
}

// Starts at index 1, skipping the program name, and stops at "--". A value is overwritten only
// after its own "--key" or "--key=", so "--key=abc" becomes "--key=***" with its length unchanged.
void scrubOptionValue(std::string_view option) {
    for (int i = 1; i < rememberedCount; ++i) {
        const std::string_view argument(rememberedValues[i]);
        if (argument == "--") return;
        if (argument == option) {
            if (i + 1 < rememberedCount) overwrite(rememberedValues[++i]);
        } else if (argument.size() > option.size() && argument.starts_with(option) &&
                   argument[option.size()] == '=') {
            overwrite(rememberedValues[i] + option.size() + 1);
        }
    }
}

}  // namespace corvane::cli::processArguments
