/*
 * Builds the pinned release from three build-time macros. They default to empty, and an empty base
 * or digest leaves that architecture without an archive, so install on such a build throws
 * unsupportedArchitecture.
 */
#include "core/agent_runtime/agent_runtime_release.hpp"

#ifndef CORVANE_ENGINE_ARCHIVE_BASE_URL
#define CORVANE_ENGINE_ARCHIVE_BASE_URL ""
#endif
#ifndef CORVANE_ENGINE_X86_64_SHA256
#define CORVANE_ENGINE_X86_64_SHA256 ""
#endif
#ifndef CORVANE_ENGINE_ARM64_SHA256
#define CORVANE_ENGINE_ARM64_SHA256 ""
#endif

namespace corvane {

namespace {

// The engine's platform packages on the npm registry: <base>/<package>/-/<package>-<version>.tgz
std::string packageURL(std::string_view baseURL, const std::string& package) {
    std::string base(baseURL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + package + "/-/" + package + "-" + pinnedEngineVersion + ".tgz";
}

}  // namespace

AgentRuntimeRelease AgentRuntimeRelease::pinnedFor(std::string_view baseURL, std::string_view x86_64SHA256,
                                                   std::string_view arm64SHA256) {
    AgentRuntimeRelease release{pinnedEngineVersion, {}};
    if (baseURL.empty()) return release;
    if (!x86_64SHA256.empty())
        release.archives["x86_64"] = {packageURL(baseURL, "opencode-linux-x64"), std::string(x86_64SHA256)};
    if (!arm64SHA256.empty())
        release.archives["arm64"] = {packageURL(baseURL, "opencode-linux-arm64"), std::string(arm64SHA256)};
    return release;
}

const AgentRuntimeRelease& AgentRuntimeRelease::pinned() {
    // Built once, on the first call, from the macros; later calls return the same object.
    static const AgentRuntimeRelease release =
        pinnedFor(CORVANE_ENGINE_ARCHIVE_BASE_URL, CORVANE_ENGINE_X86_64_SHA256, CORVANE_ENGINE_ARM64_SHA256);
    return release;
}

}  // namespace corvane
