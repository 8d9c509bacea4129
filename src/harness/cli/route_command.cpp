// `wlft route status|set` and `wlft telemetry`: the proxy's shared route and the usage of the
// current harness session, both through the corvane program.
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/session/session_manager.hpp"
#include "harness/core/unicode.hpp"

namespace wayloft {
namespace {

constexpr std::string_view kRouteUsage = "Usage: wlft route status|set --provider <id> --model <id> [--json]";

CorvaneRuntime contractRuntime(const CorvaneClient& proxy) {
    return proxy.requireRuntime(CorvaneClient::routeRequirement);
}

// "sessions/current" as a UUID. A folder, a pipe or anything unreadable there gives no
// session instead of an error or a wait.
std::optional<Uuid> currentSessionFile(const WayloftPaths& paths) {
    try {
        const std::string text = files::readFile(paths.sessions() / "current", WayloftSessionManager::kMaximumLeaseBytes);
        if (!unicode::isValidUTF8(text)) return std::nullopt;
        return Uuid::parse(unicode::trimmedWhitespace(text));
    } catch (const files::FileReadError&) {
        return std::nullopt;
    }
}

}  // namespace

void Main::route(const Arguments& arguments, const CorvaneClient& proxy) {
    const CorvaneRuntime runtime = contractRuntime(proxy);
    if (!arguments.empty() && arguments[0] == "status") {
        printEncoded(proxy.routeStatus(runtime.url));
        return;
    }
    if (!arguments.empty() && arguments[0] == "set") {
        auto provider = option("--provider", arguments);
        auto model = option("--model", arguments);
        if (provider && model) {
            // Setting the route always names the standing port.
            printEncoded(proxy.setRoute(runtime.url, *provider, *model, CorvaneClient::defaultPort));
            return;
        }
    }
    throw WayloftError::commandFailed(std::string(kRouteUsage));
}

void Main::telemetry(bool, const WayloftPaths& paths, const CorvaneClient& proxy) {
    const CorvaneRuntime runtime = contractRuntime(proxy);
    ProcessRunner runner;
    // The lease's session counts whether or not its process still runs.
    std::optional<Uuid> session;
    if (auto lease = WayloftSessionManager(paths, runner).readLease()) session = lease->sessionID;
    else session = currentSessionFile(paths);
    if (!session) throw WayloftError::commandFailed("No Wayloft session is active");
    printEncoded(proxy.telemetry(runtime.url, *session));
}

}  // namespace wayloft
