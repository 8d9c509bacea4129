#pragma once
// The wlft command line: entry point, dispatcher, shared argument operations, the JSON
// printer and the help texts.
#include "harness/core/any_json.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/paths.hpp"

#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

class CorvaneClient;
struct ContinuityBriefing;
class EngineManager;
class WayloftSessionManager;

using Arguments = std::vector<std::string>;

// Thrown by a handler that has printed its result and must still end with this status.
struct ExitRequest {
    int status = 0;
};

// The objects one run hands to its handler, built after the version and help words.
struct Services {
    WayloftPaths paths;
};

struct Main {
    Main() = delete;

    using Launcher = std::function<void(const Arguments&, Services&)>;

    // The process entry: runs the command and returns the exit status; an error is printed
    // as "wlft: " + its description on standard error and gives status 1.
    static int main(int argc, char** argv);
    // The arguments without the program path. `launch` stands in for the engine launch.
    static void run(const Arguments& arguments);
    static void run(const Arguments& arguments, const Launcher& launch);
    // True when a legacy update-bridge build handled the run itself.
    static bool runLegacyUpdateBridgeIfNeeded(const Arguments& arguments);
    static void launch(const Arguments& arguments, Services& services);
    // `wlft claude|cc [doctor] ...`: becomes Claude Code, or reports on it.
    static void launchClaude(const Arguments& arguments, const WayloftPaths& paths);
    // `wlft claude-hook`: answers one Claude Code hook call; always status 0.
    static void claudeHook(const WayloftPaths& paths);
    // `wlft zaz [doctor] ...`: becomes Zaz in a continuity session, or reports on it.
    static void launchZaz(const Arguments& arguments, const WayloftPaths& paths);
    // What Zaz receives: without --continue, --fork, and --dir and --wayloft-session with
    // their values.
    static Arguments zazArguments(const Arguments& arguments);
    // `wlft tutor status|enable|disable|help`: checks its own arguments.
    static void tutor(const Arguments& arguments, const WayloftPaths& paths);
    // `wlft engine install|status|repair|remove [--json]`.
    static void engine(const Arguments& arguments, EngineManager& engines);
    // `wlft identity [--json]`: rewrites the identity manifest and shows it.
    static void identity(bool json, const WayloftPaths& paths);
    // `wlft route status|set` and `wlft telemetry`: JSON whatever "--json" says.
    static void route(const Arguments& arguments, const CorvaneClient& proxy);
    static void telemetry(bool json, const WayloftPaths& paths, const CorvaneClient& proxy);
    // `wlft doctor [--json] [--live]`: status 2 (ExitRequest) without a compatible corvane
    // or after a failed live probe.
    static void doctor(bool json, bool live, const WayloftPaths& paths, const EngineManager& engines,
                       const CorvaneClient& proxy);
    // `wlft session status|signal`: JSON whatever "--json" says.
    static void session(const Arguments& arguments, const WayloftPaths& paths);
    // `wlft orient [quick|standard|deep]` validates its own arguments; a declined
    // confirmation ends quietly. `wlft instrumentation install|status|remove` prints its map.
    static void orient(const Arguments& arguments, const WayloftPaths& paths);
    static void instrumentation(const Arguments& arguments);
    // `wlft skills list|path|import`: an import rebuilds the engine's skill folder after
    // every source has been brought in.
    static void skills(const Arguments& arguments, const WayloftPaths& paths);
    // `wlft setup`: installs the engine, then prepares the harness's files.
    static void setup(const WayloftPaths& paths, const EngineManager& engines);

    // Throws the command-failed error with "Missing value for <flag>", "Unknown option '<x>'."
    // or "Unexpected argument '<x>'.".
    static void validate(const Arguments& arguments, const std::set<std::string, std::less<>>& booleanFlags,
                         const std::set<std::string, std::less<>>& valueFlags, std::size_t maximumPositionals);
    // The argument after the first occurrence of `name`, whatever it is.
    static std::optional<std::string> option(std::string_view name, const Arguments& arguments);
    static bool contains(const Arguments& arguments, std::string_view flag);
    // Without --dir and --profile (each with the argument after it) and --allow-unknown-images.
    static Arguments engineArguments(const Arguments& arguments);
    // The running program, standardised with symbolic links resolved.
    static std::string currentExecutablePath();
    // The engine override: WLFT_OPENCODE_PATH unchanged; absent gives none, empty is handed on.
    static std::optional<std::string> engineOverride();

    // An optional "+" or "-" and decimal digits only, within the signed 64-bit range.
    static std::optional<std::int64_t> signedInteger(std::string_view text);
    // Every argument that directly follows an occurrence of `name`, in order.
    static Arguments options(std::string_view name, const Arguments& arguments);

    // Continuity: `continuity enter|briefing|record|mutate`, and the dispatcher's own
    // `threads`, `bearings` and `config navigator` (arguments after the command word).
    static void continuity(const Arguments& arguments, const WayloftPaths& paths);
    static void threads(const Arguments& arguments, const WayloftPaths& paths);
    static void bearings(const Arguments& arguments, const WayloftPaths& paths);
    static void configNavigator(const Arguments& arguments, const WayloftPaths& paths);
    // The --session-id value (a bad one fails), else the live lease's session, else none.
    static std::optional<Uuid> continuitySessionID(const Arguments& arguments, const WayloftSessionManager& manager);
    // The short summary on standard output, and the return briefing on standard error.
    static void printBriefing(const ContinuityBriefing& briefing);
    static void writeBriefing(const ContinuityBriefing& briefing);
    static std::string briefingReturnText(const ContinuityBriefing& briefing);

    // Pretty, sorted, "\/", then a newline, on standard output.
    static void printEncoded(const boost::json::value& value);
    static void printEncoded(const AnyJSON& value);
    static void printEncoded(const std::map<std::string, int>& map);
    // Records encode themselves with `toJSON(record, DateStyle)`; printed dates count seconds
    // since 2001-01-01.
    template <class Record>
        requires requires(const Record& record) {
            { toJSON(record, DateStyle::referenceSeconds) } -> std::convertible_to<boost::json::value>;
        }
    static void printEncoded(const Record& record) {
        printEncoded(boost::json::value(toJSON(record, DateStyle::referenceSeconds)));
    }

    // `wlft distribution ...` with the arguments after the word.
    static void distribution(const Arguments& arguments, const WayloftPaths& paths);
    // `wlft update [--check] [--adopt] [--json] [--feed <url>]`: checks the signed feed, or
    // installs its latest release.
    static void update(const Arguments& arguments, const WayloftPaths& paths);

    static std::string usageText();
    static void usage();
    // Without a topic it prints the general usage itself and returns "", so that its caller
    // prints one empty line after it.
    static std::string commandUsage(std::optional<std::string_view> topic);
};

}  // namespace wayloft
