/*
 * Finds a working corvane program and drives it as a child process, mostly through JSON
 * subcommands, and probes the local proxy with one live HTTP completion. Candidates come from
 * WLFT_CORVANE_PATH or three fixed locations; discover runs each in turn with --version and then
 * "capabilities --json", keeping the first that runs or, when asked, the first whose capabilities
 * are compatible. Every JSON command goes through runChecked and decode, so a non-zero exit or
 * unreadable output surfaces as a WayloftError. The route helpers take the runtime's path from a
 * prior discovery.
 */
#include "harness/core/proxy_client/corvane_client.hpp"

#include "harness/core/error.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/unicode.hpp"
#include "harness/core/wayloft.hpp"
#include "harness/core/web_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace wayloft {
namespace {

// stat follows links, so a link to an executable regular file passes; access checks execute
// permission for the real user.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

}  // namespace

// Any missing, non-integer or out-of-range port falls back to the default; for example 70000 or 0
// does.
int routePort(const AnyJSON* status) {
    if (status) {
        if (const AnyJSON* port = status->value({"port"})) {
            if (auto value = port->integerValue(); value && *value >= 1 && *value <= 65535)
                return static_cast<int>(*value);
        }
    }
    return CorvaneClient::defaultPort;
}

// Only the JSON boolean true counts; a string "true" or the number 1 does not.
bool routeReachable(const AnyJSON& status) {
    const AnyJSON* reachable = status.value({"reachable"});
    return reachable && reachable->boolValue() && *reachable->boolValue();
}

CorvaneClient::CorvaneClient(WayloftPaths paths, CommandRunning& runner, ExecutableTest isExecutable)
    : paths_(std::move(paths)), runner_(runner), isExecutable_(isExecutable ? std::move(isExecutable) : isExecutableFile) {}

std::vector<std::filesystem::path> CorvaneClient::candidates() const {
    std::optional<std::string> override;
    // The environment is read on every call; a variable set to an empty string yields the fixed
    // list.
    if (const char* value = std::getenv("WLFT_CORVANE_PATH")) override = value;
    return candidates(override);
}

std::vector<std::filesystem::path> CorvaneClient::candidates(const std::optional<std::string>& override) const {
    // A non-empty override is the sole candidate, with no fallback to the fixed locations.
    if (override && !override->empty()) return {std::filesystem::path(*override)};
    return {paths_.corvaneStable(), WayloftPaths::corvaneAppHelper(), paths_.legacyCorvane()};
}

std::optional<CorvaneRuntime> CorvaneClient::discover(bool requireCapabilities) const {
    for (const auto& candidate : candidates()) {
        try {
            // Unusable candidates are skipped quietly, so the search goes on to the next location.
            if (!isExecutable_(candidate)) continue;
            CommandResult version = runner_.run(candidate, {"--version"});
            if (version.status != 0) continue;
            CorvaneRuntime runtime{candidate, unicode::trimmedWhitespace(version.stdout), std::nullopt};
            // A JSON null decodes without error but leaves capabilities empty, so such a runtime
            // passes only when none are required.
            bool decoded = false;
            try {
                runtime.capabilities = CorvaneCapabilities::decode(decode(candidate, {"capabilities", "--json"}));
                decoded = true;
            } catch (const std::exception&) {
                // Capabilities that cannot be read count as none.
            }
            // Without the requirement, the first candidate whose --version succeeds wins even with
            // unreadable capabilities.
            if (!requireCapabilities) return runtime;
            // An incompatible candidate is passed over, so a later location may still win.
            if (decoded && runtime.capabilities && runtime.capabilities->isCompatible()) return runtime;
        } catch (const std::exception&) {
            // A candidate that fails in any way is passed over.
        }
    }
    return std::nullopt;
}

CorvaneRuntime CorvaneClient::requireRuntime(std::string_view requirement) const {
    // Runs every candidate a second time on failure, to tell an old corvane from none at all.
    if (auto runtime = discover(true)) return *runtime;
    if (discover(false)) throw WayloftError::incompatibleCorvane(std::string(requirement));
    const auto tried = candidates();
    // Only a non-empty override reaches here with a single candidate, so front() names that path.
    if (const char* override = std::getenv("WLFT_CORVANE_PATH"); override && *override)
        throw WayloftError::commandFailed("No corvane program runs at " + tried.front().string() +
                                          " (WLFT_CORVANE_PATH). Name a working one there, or unset it and run "
                                          "`corvane runtime activate`.");
    throw WayloftError::commandFailed(
        "No corvane program was found. Run `corvane runtime activate`, or set WLFT_CORVANE_PATH to one.");
}

AnyJSON CorvaneClient::launchRoute(const std::filesystem::path& runtime) const {
    // The ensure result is discarded; it matters only that the command succeeds before status is
    // read.
    ensureRoute(runtime);
    AnyJSON status = routeStatus(runtime);
    // An engine pointed at a route that answers nothing retries for minutes without a word.
    if (!routeReachable(status)) throw WayloftError::commandFailed(std::string(unreachableRoute));
    return status;
}

CommandResult CorvaneClient::runChecked(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments) const {
    CommandResult result = runner_.run(executable, arguments);
    // stderr is preferred as the message; with both streams empty the message is empty too.
    if (result.status != 0)
        throw WayloftError::commandFailed(result.stderr.empty() ? result.stdout : result.stderr);
    return result;
}

AnyJSON CorvaneClient::decode(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const {
    CommandResult result = runChecked(executable, arguments);
    try {
        return AnyJSON::decode(result.stdout);
    } catch (const AnyJSONDecodingError&) {
        // Names the command, never the program's path.
        throw WayloftError::invalidJSON(joined(arguments));
    }
}

AnyJSON CorvaneClient::routeStatus(const std::filesystem::path& runtime) const {
    return decode(runtime, {"route", "status", "--json"});
}

AnyJSON CorvaneClient::ensureRoute(const std::filesystem::path& runtime) const {
    return decode(runtime, {"route", "ensure", "--json"});
}

AnyJSON CorvaneClient::setRoute(const std::filesystem::path& runtime, const std::string& provider,
                                const std::string& model, int port) const {
    return decode(runtime,
                  {"route", "set", "--provider", provider, "--model", model, "--port", std::to_string(port), "--json"});
}

AnyJSON CorvaneClient::telemetry(const std::filesystem::path& runtime, const Uuid& sessionID) const {
    return decode(runtime, {"telemetry", "--client", "wayloft", "--session-id", sessionID.upper(), "--json"});
}

AnyJSON CorvaneClient::models(const std::filesystem::path& runtime, const std::string& provider) const {
    return decode(runtime, {"models", "--provider", provider, "--json"});
}

// Asks the active model for at most one token, keeping the probe cheap.
std::string CorvaneClient::probeBody() {
    return std::string(R"({"model":")") + std::string(Wayloft::activeModel) +
           R"(","messages":[{"role":"user","content":"Reply OK"}],"max_tokens":1})";
}

void CorvaneClient::probeInference(int timeoutSeconds, const std::optional<std::string>& credential, int port) const {
    // A given credential is used as it is; otherwise it comes from CorvaneLocalCredential
    // resolving the process environment, with enginePlaceholder as the fallback.
    const std::string token = credential ? *credential
                                         : CorvaneLocalCredential::resolve(processEnvironment())
                                               .value(CorvaneLocalCredential::enginePlaceholder);
    // In this process: the credential never reaches a file or another program, so a probe
    // killed while it waits leaves nothing of it behind.
    const std::chrono::seconds limit(timeoutSeconds);
    // The same timeout is passed for all three download limits, and the request goes only to the
    // loopback address on the given port.
    const WebDownload request{"http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", "http",
                              WebDownloadLimits{limit, limit, limit}, std::nullopt, probeBody(),
                              {"Content-Type: application/json", "Authorization: Bearer " + token,
                               "X-Corvane-Client: wayloft-doctor"}};
    static constexpr std::string_view failed = "Live completion probe failed: ";
    WebDownloadAnswer answer;
    std::string body;
    try {
        // The answer body is capped at kMaximumProbeAnswerBytes.
        body = downloadData(request, kMaximumProbeAnswerBytes, answer);
    } catch (const WayloftTransportError& error) {
        throw WayloftError::commandFailed(std::string(failed) + error.what());
    }
    if (answer.status >= 400) {
        std::string detail = "the proxy at 127.0.0.1:" + std::to_string(port) + " answered HTTP " +
                             std::to_string(answer.status);
        if (const std::string text = unicode::trimmedWhitespace(unicode::repairedUTF8(body)); !text.empty())
            detail += " \u2014 " + text;
        throw WayloftError::commandFailed(std::string(failed) + detail);
    }
    // Success is judged only by the literal key "choices" appearing somewhere in the body.
    if (body.find("\"choices\"") == std::string::npos)
        throw WayloftError::commandFailed("Live completion probe returned no choices");
}

}  // namespace wayloft
