/*
 * Starts a claude-code harness run and serves its hook callback. For the doctor subcommand,
 * launchClaude only probes the executable. Otherwise it requires a proxy runtime and route, opens
 * a continuity session lease, builds the child environment and hands the final arguments to
 * EngineLauncher::exec. claudeHook reads the hook payload from standard input, passes it to
 * WayloftClaudeCode::hook and prints the JSON reply.
 */
#include "harness/cli/main.hpp"

#include "harness/core/claude/claude_code.hpp"
#include "harness/core/error.hpp"
#include "harness/core/launch/engine_launcher.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/session/session_manager.hpp"
#include "harness/core/wayloft.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>

namespace wayloft {
namespace {

// Returns an empty string when the text is all whitespace; otherwise returns the span from the
// first to the last non-blank character.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// One write, so the line never interleaves with another writer's.
void writeError(std::string_view text) { [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size()); }

// Standard input up to the cap; more than that is refused rather than read.
std::string readHookInput() {
    std::string input;
    char buffer[65536];
    for (;;) {
        // Only EINTR is retried. Any other error, like end of input, ends the loop with whatever
        // has been read.
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The cap is checked before appending, so input of exactly kMaximumHookInputBytes is
        // accepted and one byte more throws.
        if (input.size() + static_cast<std::size_t>(n) > WayloftClaudeCode::kMaximumHookInputBytes)
            throw WayloftError::commandFailed("Hook input is larger than 64 MiB");
        input.append(buffer, static_cast<std::size_t>(n));
    }
    return input;
}

}  // namespace

void Main::launchClaude(const Arguments& arguments, const WayloftPaths& paths) {
    const Environment base = processEnvironment();
    const std::filesystem::path executable = WayloftClaudeCode::executable(base);
    ProcessRunner runner;
    // doctor is recognised only as the first word. It reports the trimmed --version output, and
    // available is true only for exit status 0.
    if (!arguments.empty() && arguments[0] == "doctor") {
        const CommandResult version = runner.run(executable, {"--version"}, base);
        printEncoded(boost::json::value(boost::json::object{
            {"harness", "claude-code"},
            {"executable", executable.string()},
            {"version", trimmed(version.stdout)},
            {"available", version.status == 0},
            {"inference", "unverified"},
        }));
        return;
    }

    CorvaneClient client(paths, runner);
    const CorvaneRuntime runtime = client.requireRuntime(CorvaneClient::claudeCodeRequirement);
    const AnyJSON status = client.launchRoute(runtime.url);
    const int port = routePort(&status);

    // A fresh identifier is made for every launch and given both to the session lease and to the
    // child's environment.
    const Uuid attribution = Uuid::random();
    const std::string self = currentExecutablePath();
    const std::filesystem::path projection = WayloftClaudeCode::projection(paths, self);
    WayloftSessionManager sessions(paths, runner);
    const auto lease = sessions.begin(attribution, std::filesystem::current_path(), WayloftSessionMode::normal,
                                      WayloftHarness::claudeCode, std::nullopt, static_cast<std::int32_t>(::getpid()),
                                      std::chrono::system_clock::now(), projection);
    // When no local credential resolves, the harness placeholder is used instead.
    const std::string credential =
        CorvaneLocalCredential::resolve(base).value(CorvaneLocalCredential::claudeCodePlaceholder);
    Environment environment = WayloftClaudeCode::environment(base, attribution, port, credential);
    // Session variables are applied after the harness environment, so a name set by both takes the
    // session's value.
    for (const auto& [name, value] : sessions.environment(lease)) environment[name] = value;
    environment["WLFT_EXECUTABLE"] = self;

    writeError("Wayloft \u00b7 Claude Code through Corvane. Use /resume for native Claude sessions.\n");
    // The plugin directory and model come first, and the user's own words follow unchanged.
    Arguments claudeArguments{"--plugin-dir", projection.string(), "--model", std::string(Wayloft::activeModel)};
    claudeArguments.insert(claudeArguments.end(), arguments.begin(), arguments.end());
    EngineLauncher::exec(executable, claudeArguments, environment);
}

void Main::claudeHook(const WayloftPaths& paths) {
    // A continuity failure must never block the Claude Code session.
    try {
        const std::string input = readHookInput();
        printEncoded(boost::json::value(WayloftClaudeCode::hook(input, paths)));
    } catch (const std::exception& error) {
        writeError("Wayloft continuity unavailable: " + describeFailure(error) + "\n");
        // An empty JSON object keeps stdout a valid reply even when the hook failed.
        std::cout << "{}\n";
    }
}

}  // namespace wayloft
