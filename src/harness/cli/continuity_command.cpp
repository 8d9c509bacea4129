/*
 * Implements the continuity subcommands enter, briefing, record and mutate, plus the text forms of
 * a briefing. Main::continuity takes the first word as the subcommand and validates the remaining
 * words against that subcommand's flags. It then resolves a session ID, taking an explicit
 * --session-id first and the current lease where allowed, and calls WayloftContinuityStore.
 * Results go to stdout either as JSON or as short text; notices and the return-path text go to
 * stderr.
 */
#include "harness/cli/main.hpp"

#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/error.hpp"
#include "harness/core/session/session_manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

namespace wayloft {
namespace {

using Flags = std::set<std::string, std::less<>>;

// A mutation larger than this is refused before the session lock is taken.
constexpr std::size_t kMaxMutationBytes = 64u << 20;

constexpr std::string_view kSeparator = " \u00B7 ";

std::string continuityUsage() { return Main::commandUsage("continuity"); }

// A missing --harness and an unrecognised name both throw the same error.
WayloftHarness requiredHarness(const Arguments& arguments) {
    auto name = Main::option("--harness", arguments);
    auto harness = name ? harnessNamed(*name) : std::nullopt;
    if (!harness) throw WayloftError::commandFailed("Harness must be opencode, zaz, or claude-code");
    return *harness;
}

// When --session-id is absent the result is nullopt, but a value that does not parse throws rather
// than falling back to the lease.
std::optional<Uuid> explicitSession(const Arguments& arguments) {
    auto value = Main::option("--session-id", arguments);
    if (!value) return std::nullopt;
    auto id = Uuid::parse(*value);
    if (!id) throw WayloftError::commandFailed("Invalid Wayloft session UUID");
    return id;
}

std::string readStandardInput() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "Unable to read standard input");
        if (n == 0) return bytes;
        // The size is checked before appending, so exactly kMaxMutationBytes is accepted. Unlike
        // the hook reader, a read error other than EINTR throws here.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxMutationBytes)
            throw WayloftError::commandFailed("Continuity mutation is larger than 64 MiB");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Parsing goes through Main::signedInteger, so an optional sign and the full int64 range are
// accepted; any other text throws.
std::optional<std::int64_t> exitCode(const Arguments& arguments) {
    auto value = Main::option("--exit-code", arguments);
    if (!value) return std::nullopt;
    auto code = Main::signedInteger(*value);
    if (!code) throw WayloftError::commandFailed("Exit code must be an integer");
    return code;
}

void printBriefingResult(const ContinuityBriefing& briefing, bool json) {
    if (json) Main::printEncoded(toJSON(briefing));
    else Main::printBriefing(briefing);
}

std::optional<std::string> branchOf(const ContinuityBriefing& briefing) {
    if (!briefing.current) return std::nullopt;
    // Only a string-valued branch field of the current state is shown. A missing or non-string
    // field leaves nullopt.
    const AnyJSON* branch = briefing.current->value({"branch"});
    return branch ? branch->stringValue() : std::nullopt;
}

}  // namespace

// Collects the value after every occurrence, in order: ["--reference", "a", "--reference", "b"]
// gives ["a", "b"]. A name in the last position has no value and is skipped.
Arguments Main::options(std::string_view name, const Arguments& arguments) {
    Arguments values;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == name) values.push_back(arguments[i + 1]);
    return values;
}

// An explicit ID wins. A malformed one throws inside explicitSession instead of falling through to
// the lease.
std::optional<Uuid> Main::continuitySessionID(const Arguments& arguments, const WayloftSessionManager& manager) {
    if (auto id = explicitSession(arguments)) return id;
    if (auto lease = manager.readLease()) return lease->sessionID;
    return std::nullopt;
}

void Main::printBriefing(const ContinuityBriefing& briefing) {
    std::cout << "Wayloft session: " << briefing.logicalSessionID.lower() << '\n';
    std::cout << "Repository: " << briefing.repository << '\n';
    if (auto branch = branchOf(briefing)) std::cout << "Branch: " << *branch << '\n';
    std::cout << "Intent records: " << briefing.intent.size() << kSeparator
              << "advisory notes: " << briefing.navigator.size() << kSeparator
              << "recent evidence: " << briefing.evidence.size() << '\n';
}

std::string Main::briefingReturnText(const ContinuityBriefing& briefing) {
    // Without thread provenance, both the badge and the running label keep these placeholders.
    std::string badge = "Origin unknown", running = "unknown";
    if (briefing.threadProvenance) {
        badge = briefing.threadProvenance->badge();
        running = briefing.threadProvenance->running();
    }
    std::string text = "[" + badge + "] Running: " + running + "\n";
    text += "Wayloft return path: " + briefing.logicalSessionID.lower() + "\n";
    text += "Repository: " + briefing.repository + "\n";
    if (auto branch = branchOf(briefing)) text += "Branch: " + *branch + "\n";
    text += "Saved intent: " + std::to_string(briefing.intent.size()) + std::string(kSeparator) +
            "advisory notes: " + std::to_string(briefing.navigator.size()) + std::string(kSeparator) +
            "current evidence refreshed\n\n";
    return text;
}

void Main::writeBriefing(const ContinuityBriefing& briefing) {
    // Flushing stdout first keeps earlier stdout output ahead of this stderr text when both share
    // a terminal.
    std::cout.flush();
    std::string text = briefingReturnText(briefing);
    // One write, so the lines stay together beside whatever else writes to the terminal.
    for (std::size_t written = 0; written < text.size();) {
        // A partial write continues from the offset already written and EINTR retries. Any other
        // failure, or a zero-byte write, stops quietly without throwing.
        ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void Main::continuity(const Arguments& arguments, const WayloftPaths& paths) {
    // The store and the manager share this one runner for the whole subcommand.
    ProcessRunner runner;
    WayloftContinuityStore store(paths, runner);
    WayloftSessionManager manager(paths, runner);
    if (arguments.empty()) throw WayloftError::commandFailed(continuityUsage());
    const std::string& word = arguments.front();
    const Arguments rest(arguments.begin() + 1, arguments.end());
    // The check covers all words, so --json is seen wherever it appears after the subcommand.
    const bool json = contains(arguments, "--json");

    if (word == "enter") {
        // With zero positionals, every word after enter must be one of these flags or a flag's
        // value.
        validate(rest, Flags{"--json", "--continue", "--fork"},
                 Flags{"--session-id", "--harness", "--harness-session", "--repo"}, 0);
        WayloftHarness harness = requiredHarness(rest);
        std::filesystem::path repository =
            standardizedPath(option("--repo", rest).value_or(std::filesystem::current_path().string()));
        auto harnessSession = option("--harness-session", rest);
        auto explicitID = explicitSession(rest);
        std::string notice;
        // With --session-id the store's resolve step is skipped, so --continue, --fork and any
        // notice take effect only when no ID is given.
        Uuid session = explicitID ? *explicitID
                                  : store.resolve(repository, harness, harnessSession, contains(rest, "--continue"),
                                                  contains(rest, "--fork"), &notice);
        // A notice from resolve goes to stderr, so stdout keeps only the briefing or its JSON.
        if (!notice.empty()) std::cerr << "wlft: " << notice << '\n';
        printBriefingResult(store.enter(session, repository, harness, harnessSession, "harness-entry", false), json);
    } else if (word == "briefing") {
        validate(rest, Flags{"--json", "--refresh"}, Flags{"--session-id"}, 0);
        auto session = continuitySessionID(rest, manager);
        if (!session) throw WayloftError::commandFailed("No Wayloft continuity session");
        printBriefingResult(store.briefing(*session, true, "return-briefing"), json);
    } else if (word == "record") {
        validate(rest, Flags{"--json"},
                 Flags{"--session-id", "--harness", "--harness-session", "--kind", "--text", "--next-action",
                       "--reference", "--command", "--exit-code", "--output"},
                 0);
        auto session = continuitySessionID(rest, manager);
        if (!session) throw WayloftError::commandFailed("No Wayloft continuity session");
        ContinuityRecordRequest request;
        request.harness = requiredHarness(rest);
        auto kindName = option("--kind", rest);
        auto kind = kindName ? recordKindNamed(*kindName) : std::nullopt;
        auto text = option("--text", rest);
        // Both --kind with a recognised name and --text are required; if either is missing, the
        // usage is thrown as the error.
        if (!kind || !text) throw WayloftError::commandFailed(continuityUsage());
        request.kind = *kind;
        request.exitCode = exitCode(rest);
        request.harnessSessionID = option("--harness-session", rest);
        request.text = *text;
        request.nextAction = option("--next-action", rest);
        // --reference may repeat, and every value is kept in order.
        request.references = options("--reference", rest);
        request.command = option("--command", rest);
        request.output = option("--output", rest);
        AnyJSON stored = store.record(*session, request);
        if (json) printEncoded(stored);
        else std::cout << "Recorded " << identifier(*kind) << " in Wayloft session " << session->lower() << '\n';
    } else if (word == "mutate") {
        validate(rest, Flags{"--json"}, Flags{"--session-id"}, 0);
        // mutate has no lease fallback, so the session must be given explicitly.
        auto session = explicitSession(rest);
        if (!session) throw WayloftError::commandFailed("Invalid Wayloft session UUID");
        // The whole request body comes from standard input, is capped at kMaxMutationBytes and
        // must decode as JSON.
        AnyJSON request = AnyJSON::decode(readStandardInput());
        // The result is printed as JSON whether or not --json was given.
        printEncoded(store.mutate(*session, request));
    } else {
        throw WayloftError::commandFailed(continuityUsage());
    }
}

}  // namespace wayloft
