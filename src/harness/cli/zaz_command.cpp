/*
 * Runs `wlft zaz`, which does one of three things: a doctor check, help, or a launch that hands
 * this process over to the Zaz runtime. A launch resolves the repository and a Wayloft session
 * through the continuity store, and records entry there (plus an intent when --prompt is given).
 * It then prepares the launch configuration, changes into the repository, begins a session lease
 * with this process id, and merges the lease's environment. Finally it writes the banner and
 * briefing to standard error and calls EngineLauncher::exec. zazArguments removes the wrapper's
 * own flags so the rest is passed to `code`.
 */
#include "harness/cli/main.hpp"

#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/error.hpp"
#include "harness/core/launch/branding.hpp"
#include "harness/core/launch/engine_launcher.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/session/session_manager.hpp"
#include "harness/core/zaz/zaz_manager.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>

namespace wayloft {
namespace fs = std::filesystem;

// Drops --continue and --fork, and drops --dir and --wayloft-session together with the word after
// each. Every other word, including --session, --resume and --prompt, is kept in order. For
// example, [--dir, r, --fork, x] gives [x].
Arguments Main::zazArguments(const Arguments& arguments) {
    Arguments kept;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--continue" || argument == "--fork") continue;
        if (argument == "--dir" || argument == "--wayloft-session") {
            ++i;  // its value goes too, when there is one
            continue;
        }
        kept.push_back(argument);
    }
    return kept;
}

void Main::launchZaz(const Arguments& arguments, const WayloftPaths& paths) {
    const Environment base = processEnvironment();
    const std::string self = currentExecutablePath();
    ProcessRunner runner;
    const WayloftZazManager zaz(paths, runner);

    if (!arguments.empty() && arguments[0] == "doctor") {
        const Arguments rest(arguments.begin() + 1, arguments.end());
        // Only the words after "doctor" are validated, so --json is the only word accepted there.
        validate(rest, {"--json"}, {}, 0);
        // A fresh random session id is used, so the doctor check needs no existing session.
        const ZazDoctorReport report = zaz.doctor(base, Uuid::random(), self);
        if (contains(arguments, "--json")) {
            printEncoded(toJSON(report));
        } else {
            std::cout << "Zaz: " << (report.runtime ? report.runtime->version : "not found") << '\n'
                      << "Wayloft feature: " << (report.featureValid ? "valid" : "invalid") << '\n';
        }
        // When not ready, the command ends with status 2, after the report has already been
        // printed.
        if (!report.ready) throw ExitRequest{2};
        return;
    }
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << commandUsage("zaz") << '\n';
        return;
    }

    const auto dir = option("--dir", arguments);
    const fs::path repository = standardizedPath(dir ? fs::path(*dir) : fs::current_path());
    const WayloftContinuityStore store(paths, runner);
    const auto harnessSession = option("--session", arguments);
    // --resume counts the same as --continue when choosing the latest session.
    const bool latest = contains(arguments, "--continue") || contains(arguments, "--resume");
    Uuid session;
    // An explicit --wayloft-session skips the store's resolution entirely, and a malformed UUID
    // fails the command.
    if (auto chosen = option("--wayloft-session", arguments)) {
        auto parsed = Uuid::parse(*chosen);
        if (!parsed) throw WayloftError::commandFailed("Invalid Wayloft session UUID");
        session = *parsed;
    } else {
        std::string notice;
        session = store.resolve(repository, WayloftHarness::zaz, harnessSession, latest, contains(arguments, "--fork"),
                                &notice);
        // Any notice from resolve goes to standard error with a "wlft: " prefix, leaving standard
        // output to the runtime.
        if (!notice.empty()) std::cerr << "wlft: " << notice << '\n';
    }
    // Only a launch with neither --session nor --continue/--resume is known to start a new harness
    // session.
    const bool knownNew = !harnessSession && !latest;
    ContinuityBriefing briefing =
        store.enter(session, repository, WayloftHarness::zaz, harnessSession, "harness-entry", knownNew);
    // The prompt is recorded as an intent, and the briefing is then rebuilt as a return briefing
    // so that it reflects that record.
    if (auto prompt = option("--prompt", arguments)) {
        ContinuityRecordRequest request;
        request.kind = ContinuityRecordKind::intent;
        request.harness = WayloftHarness::zaz;
        request.harnessSessionID = harnessSession;
        request.text = *prompt;
        store.record(session, request);
        briefing = store.briefing(session, false, "return-briefing");
    }

    const ZazLaunchConfiguration configuration = zaz.prepareLaunch(base, session, repository, self);
    // The directory changes after prepareLaunch and before the lease begins, so the runtime starts
    // inside the repository, and a failure here stops before any lease exists.
    if (::chdir(repository.c_str()) != 0)
        throw WayloftError::commandFailed("Unable to enter repository directory: " + repository.string());
    WayloftSessionManager sessions(paths, runner);
    // The lease records this process's id, the process that goes on to call exec below, and the
    // parent folder of the projection root.
    const auto lease = sessions.begin(session, repository, WayloftSessionMode::normal, WayloftHarness::zaz,
                                      harnessSession, static_cast<std::int32_t>(::getpid()),
                                      std::chrono::system_clock::now(),
                                      std::filesystem::path(configuration.projection.root).parent_path());
    Environment environment = configuration.environment;
    // Lease variables override any variables of the same name from the launch configuration.
    for (const auto& [name, value] : sessions.environment(lease)) environment[name] = value;

    const std::string message = "\n  " + std::string(Branding::wordmark) + "\n  Continuity by Wayloft\n  Run on OpenRouter Zaz " +
                                configuration.runtime.version + "\n\n";
    // The banner goes straight to the standard error descriptor, and the number of bytes written
    // is ignored.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, message.data(), message.size());
    writeBriefing(briefing);
    // Zaz receives "code" followed by the kept arguments, in their original order.
    Arguments zazArgs{"code"};
    const Arguments passed = zazArguments(arguments);
    zazArgs.insert(zazArgs.end(), passed.begin(), passed.end());
    EngineLauncher::exec(configuration.runtime.executable, zazArgs, environment);
}

}  // namespace wayloft
