/*
 * Runs the process: remembers the inherited signals and the first argument, hands the remaining
 * arguments to run, and turns the outcome into an exit status. currentExecutablePath names the
 * running program from the platform, falling back on that remembered argument.
 */
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/launch/engine_launcher.hpp"
#include "harness/core/platform.hpp"

#include <exception>
#include <iostream>

namespace wayloft {
namespace {

std::string& firstProcessArgument() {
    // Set by main and read by currentExecutablePath when the platform cannot name the program.
    static std::string argument;
    return argument;
}

}  // namespace

int Main::main(int argc, char** argv) {
    EngineLauncher::rememberInheritedSignals();
    if (argc > 0 && argv[0]) firstProcessArgument() = argv[0];
    // argv[0] is dropped; with argc 0 the list is empty.
    Arguments arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        run(arguments);
    } catch (const ExitRequest& request) {
        // Standard output is flushed on every path, so printed results come out before the error
        // line and the exit.
        std::cout.flush();
        return request.status;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "wlft: " << describeFailure(error) << '\n';
        return 1;
    } catch (...) {
        std::cout.flush();
        std::cerr << "wlft: Unknown error\n";
        return 1;
    }
    std::cout.flush();
    return 0;
}

std::string Main::currentExecutablePath() {
    std::filesystem::path path;
    if (auto executable = platform::mainExecutable()) path = *executable;
    else if (!firstProcessArgument().empty()) path = firstProcessArgument();
    else return {};  // nothing names the running program
    std::filesystem::path standardized = standardizedPath(path);
    std::error_code ignored;
    // weakly_canonical resolves links in the part of the path that exists; on error resolved is
    // empty and the standardized path is returned instead.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(standardized, ignored);
    return (resolved.empty() ? standardized : resolved).string();
}

}  // namespace wayloft
