/*
 * Detects whether the running harness is a legacy bridge build and, if so, runs the migration
 * install and picks the executable to hand over to. manifest() finds the payload from the
 * executable's resolved path. execution() runs the install and accepts only a verified release
 * newer than the bridge; otherwise it falls back to the previous installation or rethrows.
 */
#include "harness/core/update/legacy_update_bridge.hpp"

#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/distribution/semantic_version.hpp"
#include "harness/core/error.hpp"
#include "harness/core/update/update_manager.hpp"
#include "harness/core/wayloft.hpp"

namespace wayloft {

namespace fs = std::filesystem;

std::optional<WayloftPayloadManifest> WayloftLegacyUpdateBridge::manifest(const fs::path& executable) {
    try {
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(executable, error);
        if (error || resolved.empty()) return std::nullopt;
        // The executable sits at <payload>/bin/wlft, so two parents up is the payload folder; for
        // <root>/versions/0.8.2/bin/wlft that is <root>/versions/0.8.2.
        const fs::path payload = resolved.parent_path().parent_path();
        auto manifest = readPayloadManifest(*WayloftFileManager::standard(), payload);
        if (!manifest.isLegacyUpdateBridge()) return std::nullopt;
        return manifest;
    } catch (const std::exception&) {
        // A damaged manifest makes this an ordinary harness, never a failed start.
        return std::nullopt;
    }
}

namespace {

bool activatedNewerRelease(const WayloftDistributionStatus& status) {
    if (status.integrity != WayloftDistributionStatus::Integrity::verified || !status.currentVersion) return false;
    const auto current = WayloftSemanticVersion::parse(*status.currentVersion);
    const auto bridge = WayloftSemanticVersion::parse(Wayloft::legacyUpdateBridgeVersion);
    // A version that fails to parse counts as not newer, and so does a version equal to the
    // bridge.
    return current && bridge && *current > *bridge;
}

}  // namespace

WayloftLegacyUpdateBridge::Execution WayloftLegacyUpdateBridge::execution(const WayloftPaths& paths,
                                                                          WayloftUpdateManager& updater) {
    return execution(paths, [&] { return updater.install(false); });
}

WayloftLegacyUpdateBridge::Execution WayloftLegacyUpdateBridge::execution(const WayloftPaths& paths,
                                                                          const Install& install) {
    try {
        const WayloftDistributionStatus status = install();
        if (activatedNewerRelease(status))
            return {paths.root() / "versions" / *status.currentVersion / "bin/wlft", std::nullopt};
        // Thrown inside the try, so the catch below treats it like an install failure and tries
        // the fallback.
        throw WayloftError::commandFailed("The migration feed did not activate a verified coding release");
    } catch (const std::exception& failure) {
        const auto previous = WayloftDistributionManager(paths).legacyBridgeFallbackExecutable();
        // With no previous installation, the original exception propagates unchanged.
        if (!previous) throw;
        return {*previous, describeFailure(failure)};
    }
}

}  // namespace wayloft
