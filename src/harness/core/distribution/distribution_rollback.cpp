/*
 * Handles the manager's version switching and teardown. `rollback` reactivates the recorded
 * previous payload once it verifies, then records the two versions swapped. `remove` takes away
 * the command shim only when it resolves to the stable executable, restoring an adopted target if
 * one was recorded. It then deletes the stable executable, the active-version path and the state
 * file. `legacyBridgeFallbackExecutable` points at the previous payload's bin/wlft when the
 * current payload is a legacy update bridge.
 */
#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/distribution/internal.hpp"

#include "harness/core/error.hpp"
#include "harness/core/proxy_client/local_credential.hpp"

namespace wayloft {

// Nothing is changed unless a state is recorded with a previous version whose installed payload
// passes `isVerified`. Otherwise it throws at once.
WayloftDistributionStatus WayloftDistributionManager::rollback() {
    return withLock([&] {
        const auto recorded = recordedState();
        if (!recorded || !recorded->previousVersion)
            throw WayloftError::commandFailed("No previous Wayloft payload is available");
        if (!isVerified(*recorded->previousVersion))
            throw WayloftError::commandFailed("Previous Wayloft payload is missing or invalid");
        // No snapshots: a failure part-way leaves what was already replaced.
        activate(*recorded->previousVersion);
        // The versions are swapped rather than the previous one being dropped. For example,
        // current 2.1.0 with previous 2.0.0 becomes current 2.0.0 with previous 2.1.0, so a second
        // rollback returns to 2.1.0 if that payload still verifies.
        WayloftDistributionState state = *recorded;
        state.currentVersion = *recorded->previousVersion;
        state.previousVersion = recorded->currentVersion;
        writeState(state);
        installUserShim();
        return status(processEnvironment());
    });
}

void WayloftDistributionManager::remove() {
    withLock([&] {
        const auto recorded = recordedState();
        const auto shim = paths_.userExecutable();
        // A shim resolving anywhere other than the stable executable is left untouched.
        if (distribution::resolvingSymlinks(shim) == distribution::resolvingSymlinks(paths_.stableExecutable())) {
            try {
                // A failed removal is ignored so that the rest of the teardown still runs.
                fm_->removeItem(shim);
            } catch (const std::exception&) {
            }
            // The adopted target is relinked only if it still exists.
            if (recorded && recorded->adoptedShimTarget && fm_->fileExists(*recorded->adoptedShimTarget))
                fm_->createSymbolicLink(shim, *recorded->adoptedShimTarget);
        }
        // Each item is removed on its own, so one that is missing or fails does not stop the
        // others.
        for (const auto& path : {paths_.stableExecutable(), paths_.activeVersion(), paths_.distributionState()}) {
            try {
                fm_->removeItem(path);
            } catch (const std::exception&) {
            }
        }
    });
}

// Gives a path only when the current version is a legacy bridge build and the previous one is
// verified and is not itself a bridge. An invalid version name also yields nothing.
std::optional<std::filesystem::path> WayloftDistributionManager::legacyBridgeFallbackExecutable() const {
    const auto recorded = recordedState();
    if (!recorded || !isLegacyBridgeBuild(recorded->currentVersion) || !recorded->previousVersion) return std::nullopt;
    if (!isVerified(*recorded->previousVersion) || isLegacyBridgeBuild(*recorded->previousVersion)) return std::nullopt;
    try {
        return versionDirectory(*recorded->previousVersion) / "bin/wlft";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace wayloft
