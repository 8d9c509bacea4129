#pragma once
// The harness's only client of the corvane program: finds a usable one, runs its route,
// telemetry and model commands as child processes, and probes the local proxy over loopback
// in this process.
#include "harness/core/any_json.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/proxy_client/corvane_capabilities.hpp"
#include "harness/core/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

// The port the route really runs on: the status's "port" when it is an integer from 1 to
// 65535, otherwise (and without a status) 4000.
int routePort(const AnyJSON* status);
inline int routePort(const std::optional<AnyJSON>& status) { return routePort(status ? &*status : nullptr); }
// True only when the status's "reachable" is the Boolean true.
bool routeReachable(const AnyJSON& status);

class CorvaneClient {
public:
    static constexpr int defaultPort = 4000;
    // What the probe keeps of the proxy's answer.
    static constexpr std::uint64_t kMaximumProbeAnswerBytes = 1 << 20;
    // What the callers say when no compatible program is found.
    static constexpr std::string_view routeRequirement =
        "the shared route, attribution, metadata and usage contracts are required; run wlft doctor --json";
    static constexpr std::string_view launchRequirement =
        "the shared route, aliasing, attribution, storage, independent-request, metadata and usage contracts are "
        "required; run wlft doctor --json";
    static constexpr std::string_view claudeCodeRequirement =
        "Claude Code requires the shared route and active-model aliasing contracts";
    // Every launch refuses a route that is not reachable with this text.
    static constexpr std::string_view unreachableRoute =
        "Corvane route is not reachable. Run `wlft route set --provider <id> --model <id>` first.";

    using ExecutableTest = std::function<bool(const std::filesystem::path&)>;

    // `runner` must outlive the client. Without a test, a candidate must be an executable
    // regular file (links followed).
    CorvaneClient(WayloftPaths paths, CommandRunning& runner, ExecutableTest isExecutable = nullptr);

    // A non-empty override alone, exactly as given; else the three fixed locations.
    // Without an argument WLFT_CORVANE_PATH is read now.
    std::vector<std::filesystem::path> candidates() const;
    std::vector<std::filesystem::path> candidates(const std::optional<std::string>& override) const;
    // Never throws; a candidate that fails in any way is passed over.
    std::optional<CorvaneRuntime> discover(bool requireCapabilities) const;
    // The first compatible program. Throws commandFailed saying that no corvane program was
    // found (naming `corvane runtime activate` and WLFT_CORVANE_PATH) when none answers at all,
    // and incompatibleCorvane with `requirement` when one answers but none is compatible.
    CorvaneRuntime requireRuntime(std::string_view requirement) const;
    // What every launch does with the route: ensures it, reads its status and refuses one that
    // is not reachable with unreachableRoute. Returns the status.
    AnyJSON launchRoute(const std::filesystem::path& runtime) const;

    AnyJSON routeStatus(const std::filesystem::path& runtime) const;
    AnyJSON ensureRoute(const std::filesystem::path& runtime) const;
    AnyJSON setRoute(const std::filesystem::path& runtime, const std::string& provider, const std::string& model,
                     int port) const;
    AnyJSON telemetry(const std::filesystem::path& runtime, const Uuid& sessionID) const;
    AnyJSON models(const std::filesystem::path& runtime, const std::string& provider) const;

    // One tiny completion to the local proxy, within `timeoutSeconds` in all. Without a credential the resolved
    // local one is used, else the engine placeholder. Throws commandFailed when the proxy
    // does not answer with choices.
    void probeInference(int timeoutSeconds, const std::optional<std::string>& credential = std::nullopt,
                        int port = defaultPort) const;

    // The exact body the probe sends.
    static std::string probeBody();

private:
    AnyJSON decode(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const;
    CommandResult runChecked(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const;

    WayloftPaths paths_;
    CommandRunning& runner_;
    ExecutableTest isExecutable_;
};

}  // namespace wayloft
