// The bridge's manifest lookup beside a running executable and its migration step, with
// the update install stood in for.
#include "harness/core/update/legacy_update_bridge.hpp"

#include "distribution_fixture.hpp"
#include "harness/core/error.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace wayloft;
using Bridge = WayloftLegacyUpdateBridge;
using Status = WayloftDistributionStatus;
using corvane::testing::TempHome;
using wayloft::testing::editManifest;
using wayloft::testing::failure;
using wayloft::testing::makePayload;
using wayloft::testing::writeFile;

// Each test gets a fresh temporary home, paths rooted at its wayloft folder and a manager over
// those paths. Payloads installed through the manager are what Bridge::manifest and
// Bridge::execution later find.
class LegacyUpdateBridgeTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};
    WayloftDistributionManager manager{paths};

    // Writes a one-line script as bin/wlft and has the manager write a bridge manifest for the
    // folder, with true as the third argument and source release "bridge". The resulting manifest
    // names payload version 0.8.2, as the manifest test checks.
    fs::path bridgePayload(const fs::path& folder) {
        writeFile(folder / "bin/wlft", "#!/bin/sh\necho bridge\n", 0755);
        manager.createManifest(folder, "bridge", true);
        return folder;
    }

    // The status a successful install step reports: installed, managed, verified, with the given
    // current version. Failure cases copy it and spoil a single field.
    static Status verified(const std::string& version) {
        Status status;
        status.installed = true;
        status.ownership = Status::Ownership::managed;
        status.currentVersion = version;
        status.integrity = Status::Integrity::verified;
        return status;
    }
};

// The comparison is against the whole map, so an extra, missing or re-versioned entry fails it.
TEST_F(LegacyUpdateBridgeTest, MinimumCapabilitiesAreTheFourBridgeEntries) {
    EXPECT_EQ(Bridge::minimumCapabilities(),
              (CapabilityMap{{"route_control", 2}, {"active_model_aliasing", 1}, {"request_attribution", 2},
                             {"session_storage", 2}}));
}

TEST_F(LegacyUpdateBridgeTest, ManifestBesideAnExecutable) {
    const fs::path bridge = bridgePayload(home.root() / "bridge");
    const auto found = Bridge::manifest(bridge / "bin/wlft");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->payloadVersion, "0.8.2");

    // Installed and reached through the user shim, bin/wlft and current: links are resolved
    // to the version folder the program really runs from.
    manager.install(bridge, false);
    // The user shim, the stable executable and the active version's own bin/wlft all lead to the
    // same installed bridge, so each start must find its manifest.
    for (const auto& start : {paths.userExecutable(), paths.stableExecutable(), paths.activeVersion() / "bin/wlft"})
        EXPECT_TRUE(Bridge::manifest(start)) << start;

    // An ordinary payload, and manifests that only look like a bridge, give nothing.
    const fs::path ordinary = makePayload(home.root() / "ordinary");
    EXPECT_FALSE(Bridge::manifest(ordinary / "bin/wlft"));
    // Each lookalike differs from a real bridge manifest in one field. Because any single change
    // makes manifest() give nothing, the lookup needs the version, the exact capability set and a
    // present, true flag together.
    const std::vector<std::pair<std::string, std::function<void(WayloftPayloadManifest&)>>> lookalikes{
        {"version 0.8.3", [](auto& m) { m.payloadVersion = m.wayloftVersion = "0.8.3"; }},
        {"fifth capability", [](auto& m) { m.minimumCorvaneCapabilities["telemetry"] = 1; }},
        {"flag false", [](auto& m) { m.legacyUpdateBridge = false; }},
        {"flag absent", [](auto& m) { m.legacyUpdateBridge.reset(); }},
    };
    for (const auto& [name, change] : lookalikes) {
        const fs::path folder = bridgePayload(home.root() / name);
        editManifest(folder, change);
        EXPECT_FALSE(Bridge::manifest(folder / "bin/wlft")) << name;
    }

    // Missing, damaged or unreadable manifests and missing executables never fail.
    const fs::path damaged = bridgePayload(home.root() / "damaged");
    // Truncated JSON; the next steps put a directory where the manifest file should be, then try a
    // folder that does not exist and an empty path.
    writeFile(damaged / "payload.json", "{\"schema_version\": 1");
    EXPECT_FALSE(Bridge::manifest(damaged / "bin/wlft"));
    fs::remove(damaged / "payload.json");
    fs::create_directory(damaged / "payload.json");
    EXPECT_FALSE(Bridge::manifest(damaged / "bin/wlft"));
    EXPECT_FALSE(Bridge::manifest(home.root() / "nowhere/bin/wlft"));
    EXPECT_FALSE(Bridge::manifest(""));
}

TEST_F(LegacyUpdateBridgeTest, MigrationHandsOverToANewerVerifiedRelease) {
    const auto execution = Bridge::execution(paths, [] { return verified("0.9.0"); });
    EXPECT_EQ(execution, (Bridge::Execution{paths.root() / "versions/0.9.0/bin/wlft", std::nullopt}));
}

TEST_F(LegacyUpdateBridgeTest, FailuresFallBackToTheVerifiedPreviousInstallationOrArePassedOn) {
    const std::string notActivated = "The migration feed did not activate a verified coding release";
    auto unverifiable = verified("0.9.0");
    unverifiable.integrity = Status::Integrity::unverifiable;
    auto unnamed = verified("0.9.0");
    unnamed.currentVersion.reset();
    struct Case {
        std::string name;
        Bridge::Install install;
        std::string reason;
    };
    // Every case that returns a status fails with the same reason: an equal version 0.8.2, its
    // pre-release, an older version, a non-version word, unverifiable integrity or no version at
    // all. A thrown error instead passes its own message through as the reason.
    const std::vector<Case> cases{
        {"the bridge itself", [] { return verified("0.8.2"); }, notActivated},
        {"a pre-release of the bridge", [] { return verified("0.8.2-rc.1"); }, notActivated},
        {"older", [] { return verified("0.8.1"); }, notActivated},
        {"no version text", [] { return verified("nine"); }, notActivated},
        {"unverifiable", [=] { return unverifiable; }, notActivated},
        {"no current version", [=] { return unnamed; }, notActivated},
        {"install failure", []() -> Status { throw WayloftError::commandFailed("Wayloft update file is empty"); },
         "Wayloft update file is empty"},
    };

    // Nothing to fall back to: the failure itself.
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { Bridge::execution(paths, c.install); }), c.reason) << c.name;

    // A verified ordinary 0.8.4 under the current bridge.
    manager.install(makePayload(home.root() / "ordinary"), false);
    // Installing the bridge after the ordinary 0.8.4 leaves 0.8.4 as the verified previous
    // installation. Every failing case then returns that version's program together with the
    // case's reason.
    manager.install(bridgePayload(home.root() / "bridge"), false);
    for (const auto& c : cases)
        EXPECT_EQ(Bridge::execution(paths, c.install),
                  (Bridge::Execution{paths.versions() / "0.8.4/bin/wlft", c.reason}))
            << c.name;
}

}  // namespace
