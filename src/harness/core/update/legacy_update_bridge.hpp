#pragma once
// A legacy update bridge build (payload 0.8.2 marked as a bridge) migrates the installation
// when it starts: it installs the newest signed release and hands over to it, or to the
// verified previous installation when the migration cannot complete.
#include "harness/core/distribution/distribution_records.hpp"
#include "harness/core/paths.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace wayloft {

class WayloftUpdateManager;

struct WayloftLegacyUpdateBridge {
    WayloftLegacyUpdateBridge() = delete;

    struct Execution {
        std::filesystem::path executable;
        // Absent when the migration succeeded.
        std::optional<std::string> fallbackReason;

        bool operator==(const Execution&) const = default;
    };

    // The install step of a migration: the distribution status it leaves, or an exception.
    using Install = std::function<WayloftDistributionStatus()>;

    static const CapabilityMap& minimumCapabilities() { return legacyUpdateBridgeMinimumCapabilities(); }

    // The manifest of the payload `executable` runs from ("<version>/bin/wlft", links
    // resolved) when that payload is a bridge build; nothing otherwise, also when
    // "payload.json" is missing or unreadable. Never throws.
    static std::optional<WayloftPayloadManifest> manifest(const std::filesystem::path& executable);

    // Installs the newest signed release without adopting a foreign shim and names its
    // executable; a failure, or no verified release newer than the bridge, falls back to the
    // verified previous installation with the failure as reason, else is thrown.
    static Execution execution(const WayloftPaths& paths, WayloftUpdateManager& updater);
    static Execution execution(const WayloftPaths& paths, const Install& install);
};

}  // namespace wayloft
