#pragma once
// The owner of the harness's installed versions: manifests, status and integrity, verified
// install and repair with activation, rollback, removal and the bridge's fallback lookup.
#include "harness/core/distribution/distribution_records.hpp"
#include "harness/core/distribution/file_manager.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wayloft {

class WayloftDistributionManager {
public:
    // A regular file at an activation path is kept in memory while an install may need to put
    // it back; one larger than this is refused.
    static constexpr std::size_t kMaximumSnapshotBytes = std::size_t{256} << 20;

    explicit WayloftDistributionManager(WayloftPaths paths,
                                        std::shared_ptr<WayloftFileManager> fm = WayloftFileManager::standard());

    const WayloftPaths& paths() const { return paths_; }

    // Manifests.
    WayloftPayloadManifest createManifest(const std::filesystem::path& payload, const std::string& sourceRelease,
                                          bool legacyUpdateBridge);
    // 64 lower-case hexadecimal digits of the file's SHA-256; throws when it cannot be read.
    static std::string sha256(const std::filesystem::path& file);
    static void validateRelativePaths(const std::vector<WayloftPayloadFile>& files);

    // Status and integrity; nothing here changes a file.
    WayloftDistributionStatus status(const Environment& environment) const;
    std::filesystem::path versionDirectory(std::string_view version) const;
    // Something is at the path; a dangling link counts.
    bool exists(const std::filesystem::path& path) const;
    bool isManagedShim() const;
    void verifyInstalled(const std::filesystem::path& directory, const WayloftPayloadManifest& manifest) const;
    // The version directory is intact against its own manifest; never throws.
    bool isVerified(std::string_view version) const;
    // The installed version is a legacy update bridge build; never throws.
    bool isLegacyBridgeBuild(std::string_view version) const;
    std::optional<WayloftDistributionState> recordedState() const;

    // Changes, each under the distribution lock.
    WayloftDistributionStatus install(const std::filesystem::path& payload, bool adoptExternal);
    WayloftDistributionStatus repair(const std::filesystem::path& payload, bool adoptExternal);
    WayloftDistributionStatus rollback();
    void remove();
    // The previous installation's bin/wlft when the current one is a bridge build and the
    // previous one is verified and no bridge build. Takes no lock; never throws.
    std::optional<std::filesystem::path> legacyBridgeFallbackExecutable() const;

    // Runs the body under the exclusive lock on "distribution.lock", waiting for it.
    template <class Body>
    auto withLock(Body&& body) -> decltype(body()) {
        Lock lock(*this);
        return std::forward<Body>(body)();
    }

    // The pieces install, repair and rollback are made of.
    std::optional<std::string> existingExternalShim(bool adoptExternal) const;
    struct SavedPath {
        std::filesystem::path url;
        std::optional<std::string> symlink;
        std::optional<std::string> data;
        std::optional<mode_t> permissions;
    };
    SavedPath snapshot(const std::filesystem::path& path) const;
    void restore(const SavedPath& saved);
    void activate(std::string_view version);
    void writeState(const WayloftDistributionState& state);
    void installUserShim();
    void replaceSymlink(const std::filesystem::path& at, const std::filesystem::path& destination);

private:
    class Lock {
    public:
        explicit Lock(const WayloftDistributionManager& manager);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        int fd_ = -1;
    };

    WayloftDistributionStatus installLocked(const std::filesystem::path& payload, bool adoptExternal, bool repairing);
    std::optional<WayloftPayloadManifest> installedManifest(std::string_view version) const;

    WayloftPaths paths_;
    std::shared_ptr<WayloftFileManager> fm_;
};

}  // namespace wayloft
