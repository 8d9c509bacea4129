/*
 * Installs or repairs a payload directory as a managed version under an exclusive file lock. Each
 * file is checked against its manifest checksum, copied into a private staging directory and
 * verified again there before anything visible changes. The four activation paths are then
 * snapshotted, and the staged copy is renamed into place. After that the active-version and
 * stable-executable links are swapped, the state file is written and the user shim is linked. Any
 * failure after the snapshots removes the new version directory, returns a quarantined copy and
 * restores every snapshot. The last restoration error, if any, is reported instead of the original
 * failure.
 */
#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/distribution/internal.hpp"

#include "harness/core/error.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/unicode.hpp"
#include "harness/core/uuid.hpp"
#include "harness/core/wayloft.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace wayloft {
namespace {

// Appended to the verification error when a plain install finds a damaged copy of the same version
// already installed.
constexpr std::string_view kRepairAdvice =
    ". Run `wlft distribution repair --payload <verified-payload>`; user state will be preserved";

std::string renameFailure(std::string_view what, int error) {
    return std::string(what) + " (errno " + std::to_string(error) + ")";
}

}  // namespace

// Creates the root first so `O_CREAT` can make the lock file. It then blocks until any other
// holder releases the exclusive lock, retrying when a signal interrupts the wait. On failure the
// descriptor is closed before throwing, because the destructor does not run for a half-built
// object.
WayloftDistributionManager::Lock::Lock(const WayloftDistributionManager& manager) {
    manager.fm_->createDirectory(manager.paths_.root(), 0700);
    fd_ = ::open(manager.paths_.distributionLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int result = -1;
    if (fd_ >= 0) {
        do result = ::flock(fd_, LOCK_EX);
        while (result != 0 && errno == EINTR);
    }
    if (result != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw WayloftError::commandFailed("Could not lock Wayloft distribution state");
    }
}

WayloftDistributionManager::Lock::~Lock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

// Install and repair differ only in whether a damaged existing copy of the version is an error or
// is moved aside.
WayloftDistributionStatus WayloftDistributionManager::install(const std::filesystem::path& payload, bool adoptExternal) {
    return withLock([&] { return installLocked(payload, adoptExternal, false); });
}

WayloftDistributionStatus WayloftDistributionManager::repair(const std::filesystem::path& payload, bool adoptExternal) {
    return withLock([&] { return installLocked(payload, adoptExternal, true); });
}

WayloftDistributionStatus WayloftDistributionManager::installLocked(const std::filesystem::path& payload,
                                                                    bool adoptExternal, bool repairing) {
    // Steps 1 to 7: the manifest and where it goes; nothing but root/versions is created.
    const auto manifest = readPayloadManifest(*fm_, payload);
    // These manifest checks all run before any directory other than the versions directory is
    // created.
    if (manifest.schemaVersion != 1)
        throw WayloftError::commandFailed("Unsupported Wayloft payload schema " + std::to_string(manifest.schemaVersion));
    if (manifest.payloadVersion != manifest.wayloftVersion)
        throw WayloftError::commandFailed("Payload version and Wayloft version must match");
    // A manifest that claims to be a bridge must carry the bridge version and exactly the bridge
    // capability map. An absent flag counts as no claim.
    if (manifest.legacyUpdateBridge == true &&
        (manifest.payloadVersion != Wayloft::legacyUpdateBridgeVersion ||
         manifest.minimumCorvaneCapabilities != legacyUpdateBridgeMinimumCapabilities()))
        throw WayloftError::commandFailed("Invalid legacy update bridge metadata");
    const auto versionDir = versionDirectory(manifest.payloadVersion);
    validateRelativePaths(manifest.files);
    fm_->createDirectory(paths_.versions(), 0700);

    // Step 8: the staging directory goes whatever happens, last of all.
    const auto staging = paths_.versions() / (".stage-" + Uuid::random().upper());
    // The random name keeps this run from colliding with a staging directory left by an earlier
    // one.
    fm_->createDirectory(staging, 0700);
    // Its destructor runs on every exit from this function and swallows errors so it cannot throw
    // during unwinding. After a successful rename there is nothing left to remove. When an
    // existing copy was reused, the unused staging copy is deleted here.
    struct StagingRemoval {
        WayloftFileManager& fm;
        const std::filesystem::path& staging;
        ~StagingRemoval() {
            try {
                if (fm.fileExists(staging) || fm.destinationOfSymbolicLink(staging)) fm.removeItem(staging);
            } catch (const std::exception&) {
            }
        }
    } stagingRemoval{*fm_, staging};

    // Steps 9 to 11: every file verified against the manifest while it is copied.
    for (const auto& entry : manifest.files) {
        const auto source = payload / entry.path;
        // Symbolic links in the payload are refused, so a copy can never follow a link out of the
        // payload.
        if (fm_->itemType(source) != WayloftFileManager::ItemType::regular)
            throw WayloftError::commandFailed("Payload file is missing, non-regular, or a symlink: " + entry.path);
        if (sha256(source) != unicode::asciiLowercased(entry.sha256))
            throw WayloftError::commandFailed("Payload checksum mismatch: " + entry.path);
        const auto destination = staging / entry.path;
        fm_->createDirectory(destination.parent_path(), 0700);
        fm_->copyFile(source, destination);
        // Only the user reads the managed tree, whatever modes the payload came with.
        fm_->setPermissions(destination, entry.executable ? 0700 : 0600);
    }
    // The manifest travels with the files so the installed version can later be checked against
    // its own manifest.
    fm_->copyFile(payload / "payload.json", staging / "payload.json");
    fm_->setPermissions(staging / "payload.json", 0600);
    verifyInstalled(staging, manifest);

    // Steps 12 to 14.
    const auto externalTarget = existingExternalShim(adoptExternal);
    const auto recorded = recordedState();
    const std::filesystem::path activationPaths[] = {paths_.activeVersion(), paths_.stableExecutable(),
                                                     paths_.distributionState(), paths_.userExecutable()};
    // Snapshots are taken before any activation path is touched. A non-file at one of them aborts
    // the install here, outside the rollback block.
    std::vector<SavedPath> saved;
    for (const auto& path : activationPaths) saved.push_back(snapshot(path));

    std::optional<std::filesystem::path> quarantine;
    bool reused = false;
    bool activating = false;
    try {
        // Step 15: an existing copy of this version is reused only when it verifies.
        if (exists(versionDir)) {
            try {
                verifyInstalled(versionDir, manifest);
            } catch (const std::exception& damaged) {
                // Only repair moves a damaged copy aside. The random suffix keeps earlier
                // quarantines, and the path is reported if restoration later fails.
                if (!repairing) throw WayloftError::commandFailed(damaged.what() + std::string(kRepairAdvice));
                const auto moved =
                    paths_.versions() / (".quarantine-" + manifest.payloadVersion + "-" + Uuid::random().upper());
                if (::rename(versionDir.c_str(), moved.c_str()) != 0)
                    throw WayloftError::commandFailed(
                        renameFailure("Could not quarantine damaged Wayloft payload", errno));
                quarantine = moved;
            }
        }
        // Step 16.
        reused = exists(versionDir);
        if (!reused && ::rename(staging.c_str(), versionDir.c_str()) != 0)
            throw WayloftError::commandFailed(renameFailure("Atomic payload activation failed", errno));

        // Step 17: the version being replaced becomes previous only when it is intact and
        // no bridge build.
        std::optional<std::string> previous;
        // Example: if the recorded current version is 1.2, 1.3 is being installed and 1.2 verifies
        // and is no bridge, then previous becomes 1.2. Reinstalling 1.3 over 1.3 keeps the
        // recorded previous version. A damaged or bridge 1.2 also passes the old previous version
        // on. With no recorded state there is no previous version.
        if (recorded) {
            if (recorded->currentVersion == manifest.payloadVersion) previous = recorded->previousVersion;
            else if (isVerified(recorded->currentVersion) && !isLegacyBridgeBuild(recorded->currentVersion))
                previous = recorded->currentVersion;
            else previous = recorded->previousVersion;
        }

        // From here on, the rollback removes the freshly renamed version directory, since links
        // may already point into it.
        activating = true;
        activate(manifest.payloadVersion);
        WayloftDistributionState state;
        state.schemaVersion = 1;
        state.currentVersion = manifest.payloadVersion;
        state.previousVersion = previous;
        // A shim target adopted earlier wins over one found in this run.
        state.adoptedShimTarget = recorded && recorded->adoptedShimTarget ? recorded->adoptedShimTarget : externalTarget;
        state.managedBy = "wayloft";
        writeState(state);
        installUserShim();
    } catch (const std::exception& failure) {
        std::optional<std::string> restorationFailure;
        // The restoration order is: drop the new directory, return the quarantined copy to its
        // name, then rewrite each activation path from its snapshot. Each step is attempted even
        // after an earlier one fails.
        if (activating && !reused) {
            try {
                fm_->removeItem(versionDir);
            } catch (const std::exception& error) {
                restorationFailure = describeFailure(error);
            }
        }
        if (quarantine && ::rename(quarantine->c_str(), versionDir.c_str()) != 0)
            restorationFailure = renameFailure("Could not restore quarantined Wayloft payload", errno);
        for (const auto& path : saved) {
            try {
                restore(path);
            } catch (const std::exception& error) {
                restorationFailure = describeFailure(error);
            }
        }
        // When restoration fully succeeded, the original error propagates unchanged.
        if (!restorationFailure) throw;
        std::string message = "Repair activation failed; activation restoration needs attention: " + *restorationFailure + ".";
        if (quarantine) message += " Saved payload: " + quarantine->string() + ".";
        throw WayloftError::commandFailed(message);
    }
    return status(processEnvironment());
}

// Returns nothing when no command is at the shim path or it is this manager's own shim. A foreign
// command needs `--adopt` and must be a symbolic link. A type check that throws counts as not a
// link. The link chain is resolved to the final target for recording.
std::optional<std::string> WayloftDistributionManager::existingExternalShim(bool adoptExternal) const {
    const auto shim = paths_.userExecutable();
    if (!exists(shim) || isManagedShim()) return std::nullopt;
    if (!adoptExternal)
        throw WayloftError::commandFailed("An external wlft installation exists at " + shim.string() +
                                          "; retry with --adopt");
    bool link = false;
    try {
        link = fm_->itemType(shim) == WayloftFileManager::ItemType::symbolicLink;
    } catch (const std::exception&) {
    }
    if (!link)
        throw WayloftError::commandFailed(
            "The external wlft command is a regular file; move it to a backup path before adopting. Its bytes were "
            "preserved");
    return distribution::resolvingSymlinks(shim).string();
}

// A link is recorded by its destination, even when dangling. A missing path records nothing. A
// regular file is read whole, up to the snapshot cap, along with its mode.
WayloftDistributionManager::SavedPath WayloftDistributionManager::snapshot(const std::filesystem::path& path) const {
    SavedPath saved{path, {}, {}, {}};
    if ((saved.symlink = fm_->destinationOfSymbolicLink(path))) return saved;
    if (!exists(path)) return saved;
    if (fm_->itemType(path) != WayloftFileManager::ItemType::regular)
        throw WayloftError::commandFailed("Cannot replace non-file activation path: " + path.string());
    saved.data = fm_->contents(path, kMaximumSnapshotBytes);
    saved.permissions = fm_->permissions(path);
    return saved;
}

// Whatever is at the path now is removed. A snapshot with neither link nor data leaves the path
// absent, as it was.
void WayloftDistributionManager::restore(const SavedPath& saved) {
    if (exists(saved.url)) fm_->removeItem(saved.url);
    if (saved.symlink) {
        fm_->createSymbolicLink(saved.url, *saved.symlink);
    } else if (saved.data) {
        fm_->writeAtomically(saved.url, *saved.data, saved.permissions.value_or(0600));
        if (saved.permissions) fm_->setPermissions(saved.url, *saved.permissions);
    }
}

void WayloftDistributionManager::activate(std::string_view version) {
    const auto directory = versionDirectory(version);
    // The executable check runs before either link changes, so a bad payload leaves activation
    // untouched.
    if (!fm_->isExecutableFile(directory / "bin/wlft"))
        throw WayloftError::commandFailed("Wayloft payload " + std::string(version) + " is not executable");
    fm_->createDirectory(paths_.bin(), 0700);
    // The active-version link changes before the stable executable, which points into the new
    // directory.
    replaceSymlink(paths_.activeVersion(), directory);
    replaceSymlink(paths_.stableExecutable(), directory / "bin/wlft");
}

void WayloftDistributionManager::writeState(const WayloftDistributionState& state) {
    // Written pretty with sorted keys, the same form as the manifests.
    fm_->writeAtomically(paths_.distributionState(), encodeStored(toJSON(state)), 0600);
    fm_->setPermissions(paths_.distributionState(), 0600);
}

// The user's command points at the stable executable rather than at a version directory, so later
// activations only need to swap the stable link.
void WayloftDistributionManager::installUserShim() {
    fm_->createDirectory(paths_.userExecutable().parent_path());
    replaceSymlink(paths_.userExecutable(), paths_.stableExecutable());
}

void WayloftDistributionManager::replaceSymlink(const std::filesystem::path& at,
                                                const std::filesystem::path& destination) {
    // The temporary link is built beside the target, then renamed over it. Readers of the path
    // then see either the old link or the new one, never no link.
    const auto temporary = at.parent_path() / ("." + at.filename().string() + "-" + Uuid::random().upper());
    fm_->createSymbolicLink(temporary, standardizedPath(destination).string());
    if (::rename(temporary.c_str(), at.c_str()) != 0) {
        // `errno` is saved before `unlink`, which may overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw WayloftError::commandFailed(renameFailure("Atomic symlink activation failed", error));
    }
}

}  // namespace wayloft
