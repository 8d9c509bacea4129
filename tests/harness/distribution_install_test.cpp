// Verified install and repair, restoration after failures, rollback, removal and the
// bridge's fallback lookup.
#include "distribution_fixture.hpp"

#include "harness/core/wayloft.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

using namespace wayloft;
using Status = WayloftDistributionStatus;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using wayloft::testing::editManifest;
using wayloft::testing::makePayload;
using wayloft::testing::picture;
using wayloft::testing::failure;
using wayloft::testing::writeFile;

// Fails chosen operations: the matching call after `skip` earlier matches, once.
class FaultyFileManager : public WayloftFileManager {
public:
    // A fault matches an operation name and any path containing pathPart. skip counts matching
    // calls to let through first, and spent keeps a fault from firing twice.
    struct Fault {
        std::string operation;
        std::string pathPart;
        int skip = 0;
        bool spent = false;
    };
    std::vector<Fault> faults;

    // Each override checks for an injected fault before delegating, so a matching fault fails the
    // call before the file system is touched.
    void createDirectory(const std::filesystem::path& path, mode_t mode) override {
        check("createDirectory", path);
        WayloftFileManager::createDirectory(path, mode);
    }
    void createSymbolicLink(const std::filesystem::path& at, const std::string& destination) override {
        check("createSymbolicLink", at);
        WayloftFileManager::createSymbolicLink(at, destination);
    }
    void removeItem(const std::filesystem::path& path) override {
        check("removeItem", path);
        WayloftFileManager::removeItem(path);
    }
    void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override {
        check("writeAtomically", path);
        WayloftFileManager::writeAtomically(path, bytes, mode);
    }

private:
    // Faults are checked in order, and skip counts down only on matching calls. For example,
    // {"writeAtomically", "distribution.json", 1} lets the first state write pass (skip goes 1 to
    // 0) and fails the second (0 is not above 0).
    void check(const std::string& operation, const std::filesystem::path& path) {
        for (auto& fault : faults) {
            if (fault.spent || fault.operation != operation || path.string().find(fault.pathPart) == std::string::npos)
                continue;
            if (fault.skip-- > 0) continue;
            fault.spent = true;
            // EIO makes the reported message end in "Input/output error", which
            // FailingRestorationIsReported checks.
            throw WayloftFileError("Injected failure at", path, EIO);
        }
    }
};

// Drives WayloftDistributionManager directly. The manager shares the FaultyFileManager with the
// test, so tests arm faults through files. manager must stay declared after paths and files,
// because it is built from both.
class DistributionInstallTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};
    std::shared_ptr<FaultyFileManager> files = std::make_shared<FaultyFileManager>();
    WayloftDistributionManager manager{paths, files};

    // A payload folder is created once per name and then reused, so repeated installs of a version
    // see identical bytes.
    std::filesystem::path payload(const std::string& version, const std::string& name = "") {
        const auto folder = home.root() / ("payload-" + version + name);
        if (!std::filesystem::exists(folder)) makePayload(folder, version);
        return folder;
    }
    Status install(const std::string& version) { return manager.install(payload(version), false); }
    WayloftDistributionState state() const { return decodeDistributionState(readAll(paths.distributionState())); }
    // Staging directories under versions start with ".stage-". Every run, whether it succeeds or
    // fails, must leave none behind.
    bool hasStaging() const {
        for (const auto& name : namesIn(paths.versions()))
            if (name.starts_with(".stage-")) return true;
        return false;
    }
};

TEST_F(DistributionInstallTest, FirstInstallActivatesEverything) {
    const auto s = install("0.8.4");
    EXPECT_EQ(s.ownership, Status::Ownership::managed);
    EXPECT_EQ(s.integrity, Status::Integrity::verified);
    EXPECT_EQ(std::filesystem::read_symlink(paths.userExecutable()), paths.stableExecutable());
    EXPECT_EQ(std::filesystem::read_symlink(paths.stableExecutable()), paths.versions() / "0.8.4/bin/wlft");
    EXPECT_EQ(std::filesystem::read_symlink(paths.activeVersion()), paths.versions() / "0.8.4");
    EXPECT_EQ(corvane::testing::fileMode(paths.distributionState()), 0600u);
    EXPECT_EQ(corvane::testing::fileMode(paths.distributionLock()), 0600u);
    // The installed bin/wlft ends up 0700, even though the payload file was written 0755.
    EXPECT_EQ(corvane::testing::fileMode(paths.versions() / "0.8.4/bin/wlft"), 0700u);
    // The second field is the current version and the third the previous one, which is empty on a
    // first install.
    EXPECT_EQ(state(), (WayloftDistributionState{1, "0.8.4", std::nullopt, std::nullopt, "wayloft"}));
    // The manifest is copied into the version directory byte for byte.
    EXPECT_EQ(readAll(paths.versions() / "0.8.4/payload.json"), readAll(payload("0.8.4") / "payload.json"));
    EXPECT_FALSE(hasStaging());
}

TEST_F(DistributionInstallTest, ManifestRefusals) {
    struct Case {
        const char* name;
        std::function<void(WayloftPayloadManifest&)> change;
        std::string message;
    };
    // Each case edits a fresh 0.8.4 payload's manifest and expects install to fail with that exact
    // message. An empty message only requires that install fails somehow.
    const std::vector<Case> cases = {
        {"schema 2", [](auto& m) { m.schemaVersion = 2; }, "Unsupported Wayloft payload schema 2"},
        {"versions differ", [](auto& m) { m.payloadVersion = "1.4.0"; m.wayloftVersion = "1.4.0-rc.1"; },
         "Payload version and Wayloft version must match"},
        {"bridge with an extra capability", [](auto& m) {
             m.payloadVersion = m.wayloftVersion = "0.8.2";
             m.legacyUpdateBridge = true;
             // A bridge must declare exactly the legacy minimum capabilities, so one extra entry
             // is refused.
             m.minimumCorvaneCapabilities = legacyUpdateBridgeMinimumCapabilities();
             m.minimumCorvaneCapabilities["route_metadata"] = 2;
         }, "Invalid legacy update bridge metadata"},
        {"bridge flag on another version", [](auto& m) { m.legacyUpdateBridge = true; },
         "Invalid legacy update bridge metadata"},
        {"invalid version", [](auto& m) { m.payloadVersion = m.wayloftVersion = "../x"; },
         "Invalid Wayloft payload version: ../x"},
        {"no files", [](auto& m) { m.files.clear(); }, "Wayloft payload contains no files"},
        {"unsafe path", [](auto& m) { m.files.push_back({"../escape", m.files[0].sha256, false}); },
         "Unsafe payload path: ../escape"},
        {"digest mismatch", [](auto& m) { m.files[0].sha256 = std::string(64, '0'); },
         "Payload checksum mismatch: Resources/x.txt"},
        {"missing entry", [](auto& m) { m.files.push_back({"nothing", m.files[0].sha256, false}); }, ""},
        {"no executable bin/wlft", [](auto& m) { m.files[1].executable = false; },
         "Payload does not contain executable bin/wlft"},
    };
    for (const auto& c : cases) {
        const auto folder = home.root() / "refused";
        std::filesystem::remove_all(folder);
        makePayload(folder);
        editManifest(folder, c.change);
        const auto message = failure([&] { manager.install(folder, false); });
        if (c.message.empty()) EXPECT_NE(message, "(no failure)") << c.name;
        else EXPECT_EQ(message, c.message) << c.name;
        // Every refusal happens before activation: no current link exists and no staging directory
        // is left.
        EXPECT_FALSE(std::filesystem::exists(paths.activeVersion())) << c.name;
        EXPECT_FALSE(hasStaging()) << c.name;
    }
    // Refused before anything but the root exists.
    EXPECT_TRUE(std::filesystem::exists(paths.distributionLock()));
    EXPECT_EQ(namesIn(paths.versions()).size(), 0u);

    // The bridge flag false passes the bridge step.
    const auto folder = home.root() / "flag-false";
    makePayload(folder);
    editManifest(folder, [](auto& m) { m.legacyUpdateBridge = false; });
    // An explicit false bridge flag is accepted on an ordinary version, unlike true.
    EXPECT_EQ(manager.install(folder, false).integrity, Status::Integrity::verified);

    // Not JSON at all.
    writeFile(folder / "payload.json", "nope");
    // A malformed manifest is reported with the JSON decoder's message and the manifest path. An
    // empty file counts as incomplete JSON rather than a syntax error.
    EXPECT_EQ(failure([&] { manager.install(folder, false); }),
              "Invalid JSON in " + (folder / "payload.json").string() + ": syntax error");
    writeFile(folder / "payload.json", "");
    EXPECT_EQ(failure([&] { manager.install(folder, false); }),
              "Invalid JSON in " + (folder / "payload.json").string() + ": incomplete JSON");
}

TEST_F(DistributionInstallTest, PayloadEntriesMustBeRegularFilesAndMayUseUpperCaseDigests) {
    const auto folder = payload("0.8.4");
    editManifest(folder, [](auto& m) {
        // Upper-casing every digest still verifies, so digests are compared without regard to
        // case.
        for (auto& file : m.files)
            for (char& c : file.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    EXPECT_EQ(manager.install(folder, false).integrity, Status::Integrity::verified);

    const auto linked = payload("0.9.0");
    std::filesystem::rename(linked / "Resources/x.txt", linked / "real.txt");
    // A symlink in place of a listed file is refused even though its target has the expected
    // bytes, and 0.8.4 stays current.
    std::filesystem::create_symlink("../real.txt", linked / "Resources/x.txt");
    EXPECT_EQ(failure([&] { manager.install(linked, false); }),
              "Payload file is missing, non-regular, or a symlink: Resources/x.txt");
    EXPECT_EQ(state().currentVersion, "0.8.4");
}

TEST_F(DistributionInstallTest, PreviousVersionRule) {
    install("0.8.4");
    install("0.9.0");
    EXPECT_EQ(state().previousVersion, "0.8.4");
    // The same version again reuses its directory and keeps the previous version.
    const auto inode = [&](const std::string& v) {
        struct stat info {};
        ::stat((paths.versions() / v).c_str(), &info);
        return info.st_ino;
    };
    const auto before = inode("0.9.0");
    install("0.9.0");
    EXPECT_EQ(inode("0.9.0"), before);
    EXPECT_EQ(state().previousVersion, "0.8.4");

    // Over a damaged current version the recorded previous version stays.
    writeFile(paths.versions() / "0.9.0/Resources/x.txt", "damaged");
    // With 0.9.0 damaged, installing 1.0.0 keeps 0.8.4 as previous instead of recording the
    // damaged version.
    install("1.0.0");
    EXPECT_EQ(state(), (WayloftDistributionState{1, "1.0.0", "0.8.4", std::nullopt, "wayloft"}));

    // Over a bridge build the recorded previous version stays too.
    const auto bridge = home.root() / "bridge";
    writeFile(bridge / "bin/wlft", "#!/bin/sh\n", 0755);
    // The bridge payload becomes current with 1.0.0 as previous. Installing past the bridge keeps
    // 1.0.0 rather than recording the bridge.
    manager.createManifest(bridge, "bridge", true);
    manager.install(bridge, false);
    EXPECT_EQ(state().previousVersion, "1.0.0");
    install("1.1.0");
    EXPECT_EQ(state().previousVersion, "1.0.0");

    // An undecodable state counts as none: no previous version.
    writeFile(paths.distributionState(), "garbage");
    install("1.2.0");
    EXPECT_EQ(state().previousVersion, std::nullopt);
}

TEST_F(DistributionInstallTest, DamagedSameVersionIsRefusedByInstallAndQuarantinedByRepair) {
    install("0.8.4");
    writeFile(paths.versions() / "0.8.4/Resources/x.txt", "flipped\n");
    const auto before = picture(paths);
    EXPECT_EQ(failure([&] { install("0.8.4"); }),
              "Installed payload checksum mismatch: Resources/x.txt. Run `wlft distribution repair --payload "
              "<verified-payload>`; user state will be preserved");
    // The refused install leaves the activation paths and the damaged bytes exactly as they were.
    EXPECT_EQ(picture(paths), before);
    EXPECT_EQ(readAll(paths.versions() / "0.8.4/Resources/x.txt"), "flipped\n");

    // repair on the same version moves the damaged directory aside and installs a fresh copy.
    const auto repaired = manager.repair(payload("0.8.4"), false);
    EXPECT_EQ(repaired.integrity, Status::Integrity::verified);
    std::vector<std::string> quarantined;
    for (const auto& name : namesIn(paths.versions()))
        if (name.starts_with(".quarantine-0.8.4-")) quarantined.push_back(name);
    ASSERT_EQ(quarantined.size(), 1u);
    // The quarantine name is the prefix plus 36 characters, and the damaged bytes are kept inside
    // it.
    EXPECT_EQ(quarantined[0].size(), std::string(".quarantine-0.8.4-").size() + 36);
    EXPECT_EQ(readAll(paths.versions() / quarantined[0] / "Resources/x.txt"), "flipped\n");
    EXPECT_FALSE(hasStaging());
}

TEST_F(DistributionInstallTest, ForeignShim) {
    writeFile(home.root() / "elsewhere/wlft", "#!/bin/sh\necho foreign\n", 0755);
    std::filesystem::create_directories(paths.userExecutable().parent_path());
    std::filesystem::create_symlink(home.root() / "elsewhere/wlft", home.root() / "hop");
    // The shim reaches the foreign command through two links. Adoption records the final target,
    // with the intermediate hop resolved.
    std::filesystem::create_symlink(home.root() / "hop", paths.userExecutable());
    const auto before = picture(paths);
    EXPECT_EQ(failure([&] { install("0.8.4"); }),
              "An external wlft installation exists at " + paths.userExecutable().string() + "; retry with --adopt");
    EXPECT_EQ(picture(paths), before);

    EXPECT_EQ(manager.install(payload("0.8.4"), true).ownership, Status::Ownership::managed);
    EXPECT_EQ(state().adoptedShimTarget, (home.root() / "elsewhere/wlft").string());
    // Later installs keep the adopted target.
    install("0.9.0");
    EXPECT_EQ(state().adoptedShimTarget, (home.root() / "elsewhere/wlft").string());

    // remove restores the adopted target at the shim path and deletes the current link, the stable
    // executable and the state. Every version directory is kept.
    manager.remove();
    EXPECT_EQ(std::filesystem::read_symlink(paths.userExecutable()), home.root() / "elsewhere/wlft");
    for (const auto& path : {paths.activeVersion(), paths.stableExecutable(), paths.distributionState()})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    EXPECT_EQ(namesIn(paths.versions()), (std::vector<std::string>{"0.8.4", "0.9.0"}));
}

TEST_F(DistributionInstallTest, ForeignRegularFileIsNeverAdopted) {
    // A regular file at the shim path is refused even with adoption allowed, and it is left
    // untouched.
    writeFile(paths.userExecutable(), "#!/bin/sh\necho mine\n", 0750);
    const auto before = picture(paths);
    EXPECT_EQ(failure([&] { manager.install(payload("0.8.4"), true); }),
              "The external wlft command is a regular file; move it to a backup path before adopting. Its bytes were "
              "preserved");
    EXPECT_EQ(picture(paths), before);
}

TEST_F(DistributionInstallTest, RealDirectoryAtCurrentFailsBeforeAnyChange) {
    // A real directory where the current link belongs stops install before any version directory
    // is made.
    std::filesystem::create_directories(paths.activeVersion() / "inside");
    EXPECT_EQ(failure([&] { install("0.8.4"); }),
              "Cannot replace non-file activation path: " + paths.activeVersion().string());
    EXPECT_TRUE(std::filesystem::is_directory(paths.activeVersion() / "inside"));
    EXPECT_EQ(namesIn(paths.versions()).size(), 0u);
}

// A failure at each activation step puts all four activation paths back and removes the
// version directory the run created.
TEST_F(DistributionInstallTest, FailureAtEachActivationStepRestores) {
    // Each pair fails the first matching call while installing 0.9.0. The path parts pick out the
    // names the run creates next to each activation path, plus the creation of the shim's folder.
    const std::pair<std::string, std::string> steps[] = {
        {"createSymbolicLink", "/.wayloft/.current-"},        // 18: root/current
        {"createSymbolicLink", "/.wayloft/bin/.wlft-"},       // 18: root/bin/wlft
        {"writeAtomically", "distribution.json"},             // 20: the state
        {"createDirectory", "/.local/bin"},                   // 21: the shim's folder
        {"createSymbolicLink", "/.local/bin/.wlft-"},         // 21: the shim
    };
    // There are three starting points: an empty home, two installed versions, and dangling links
    // at every activation path.
    enum class Start { empty, installed, dangling };
    for (auto start : {Start::empty, Start::installed, Start::dangling}) {
        // Each starting point begins from an empty home.
        std::filesystem::remove_all(paths.home());
        if (start == Start::installed) {
            install("0.8.4");
            // The state file is then set to 0640, so the snapshot proves restoration keeps the old
            // file's mode rather than rewriting it as 0600.
            install("0.8.5");
            ::chmod(paths.distributionState().c_str(), 0640);
        } else if (start == Start::dangling) {
            // Dangling links at every activation path; the shim's still names root/bin/wlft.
            std::filesystem::create_directories(paths.bin());
            std::filesystem::create_directories(paths.userExecutable().parent_path());
            std::filesystem::create_symlink("/nowhere/current", paths.activeVersion());
            std::filesystem::create_symlink("relative/wlft", paths.stableExecutable());
            std::filesystem::create_symlink("/nowhere/distribution.json", paths.distributionState());
            // The shim links to root/bin/wlft as a managed shim does, so install treats it as its
            // own rather than as a foreign command.
            std::filesystem::create_symlink(paths.stableExecutable(), paths.userExecutable());
        }
        const auto before = picture(paths);
        for (const auto& [operation, part] : steps) {
            // One fault per attempt. The message and the spent flag prove the fault actually
            // fired. The unchanged picture proves every path was restored and the new 0.9.0
            // directory removed.
            files->faults = {{operation, part}};
            const auto message = failure([&] { install("0.9.0"); });
            EXPECT_NE(message.find("Injected failure at"), std::string::npos) << part << ": " << message;
            EXPECT_EQ(picture(paths), before) << part;
            EXPECT_TRUE(files->faults[0].spent) << part;
        }
        files->faults.clear();
        // With no faults, the same start then installs cleanly, so the failed attempts left
        // nothing in the way.
        EXPECT_EQ(install("0.9.0").integrity, Status::Integrity::verified);
    }
}

TEST_F(DistributionInstallTest, RepairFailureMovesTheQuarantineBack) {
    install("0.8.4");
    writeFile(paths.versions() / "0.8.4/Resources/x.txt", "flipped\n");
    const auto before = picture(paths);
    // Failing the shim step during repair moves the quarantined directory back into place, damaged
    // bytes included.
    files->faults = {{"createSymbolicLink", "/.local/bin/.wlft-"}};
    EXPECT_NE(failure([&] { manager.repair(payload("0.8.4"), false); }).find("Injected failure at"), std::string::npos);
    EXPECT_EQ(picture(paths), before);
    EXPECT_EQ(readAll(paths.versions() / "0.8.4/Resources/x.txt"), "flipped\n");
}

TEST_F(DistributionInstallTest, FailingRestorationIsReported) {
    install("0.8.4");
    // The shim fails, then restoring the state file fails too (its first write is the new state).
    files->faults = {{"createSymbolicLink", "/.local/bin/.wlft-"}, {"writeAtomically", "distribution.json", 1}};
    const auto message = failure([&] { install("0.9.0"); });
    // When restoration also fails, the message carries the restoration's error for the state path.
    // Install uses the same "Repair activation failed" prefix as repair.
    EXPECT_EQ(message, "Repair activation failed; activation restoration needs attention: Injected failure at " +
                           paths.distributionState().string() + ": Input/output error.");

    // After a quarantine the message says where the damaged copy was put.
    files->faults.clear();
    std::filesystem::remove_all(paths.home());
    install("0.8.4");
    writeFile(paths.versions() / "0.8.4/Resources/x.txt", "flipped\n");
    // The shim step fails, and then the removal at the shim path during restoration fails too. The
    // message therefore also names the saved quarantine directory and ends with a period.
    files->faults = {{"createSymbolicLink", "/.local/bin/.wlft-"}, {"removeItem", "/.local/bin/wlft"}};
    const auto repairMessage = failure([&] { manager.repair(payload("0.8.4"), false); });
    const std::string prefix = "Repair activation failed; activation restoration needs attention: Injected failure at " +
                               paths.userExecutable().string() + ": Input/output error. Saved payload: " +
                               paths.versions().string() + "/.quarantine-0.8.4-";
    EXPECT_EQ(repairMessage.substr(0, prefix.size()), prefix) << repairMessage;
    EXPECT_TRUE(repairMessage.ends_with("."));
    // No staging directory remains, even after a failed restoration.
    EXPECT_FALSE(hasStaging());
}

TEST_F(DistributionInstallTest, Rollback) {
    // Rollback needs a recorded previous version, so it fails before any install and after only
    // one.
    EXPECT_EQ(failure([&] { manager.rollback(); }), "No previous Wayloft payload is available");
    install("0.8.4");
    EXPECT_EQ(failure([&] { manager.rollback(); }), "No previous Wayloft payload is available");
    install("0.9.0");
    const auto start = readAll(paths.distributionState());

    auto s = manager.rollback();
    EXPECT_EQ(s.currentVersion, "0.8.4");
    EXPECT_EQ(s.previousVersion, "0.9.0");
    EXPECT_EQ(s.integrity, Status::Integrity::verified);
    EXPECT_EQ(std::filesystem::read_symlink(paths.activeVersion()), paths.versions() / "0.8.4");
    s = manager.rollback();
    EXPECT_EQ(s.currentVersion, "0.9.0");
    // Two rollbacks return the state file to exactly its starting bytes.
    EXPECT_EQ(readAll(paths.distributionState()), start);

    // Changing a file in the previous version makes rollback refuse and leaves the activation
    // paths untouched.
    writeFile(paths.versions() / "0.8.4/bin/wlft", "#!/bin/sh\necho changed\n", 0755);
    const auto before = picture(paths);
    EXPECT_EQ(failure([&] { manager.rollback(); }), "Previous Wayloft payload is missing or invalid");
    EXPECT_EQ(picture(paths), before);
}

TEST_F(DistributionInstallTest, RemovalCases) {
    // Nothing installed: only the root and its lock appear.
    manager.remove();
    // With nothing installed, remove creates only the root and its lock file.
    EXPECT_EQ(namesIn(paths.root()), (std::vector<std::string>{"distribution.lock"}));

    // An adopted target that is gone leaves the shim path empty.
    writeFile(home.root() / "foreign", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(paths.userExecutable().parent_path());
    std::filesystem::create_symlink(home.root() / "foreign", paths.userExecutable());
    manager.install(payload("0.8.4"), true);
    // If the adopted target is gone when remove runs, no link is put back at the shim path.
    std::filesystem::remove(home.root() / "foreign");
    manager.remove();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.userExecutable())));

    // A foreign command stays; the managed paths go.
    install("0.8.4");
    // Replacing the managed shim with a regular file makes it foreign. remove keeps that file and
    // its bytes, removes the managed links and state, and keeps the version directories.
    std::filesystem::remove(paths.userExecutable());
    writeFile(paths.userExecutable(), "mine", 0700);
    manager.remove();
    EXPECT_EQ(readAll(paths.userExecutable()), "mine");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.stableExecutable())));
    EXPECT_FALSE(std::filesystem::exists(paths.distributionState()));
    EXPECT_TRUE(std::filesystem::exists(paths.versions() / "0.8.4/bin/wlft"));
    // Without a state a later rollback has nothing to go back to.
    EXPECT_EQ(failure([&] { manager.rollback(); }), "No previous Wayloft payload is available");
}

TEST_F(DistributionInstallTest, BridgeFallbackLookup) {
    const auto bridgePayload = [&](const std::string& name) {
        const auto folder = home.root() / name;
        writeFile(folder / "bin/wlft", "#!/bin/sh\necho bridge\n", 0755);
        manager.createManifest(folder, "bridge", true);
        return folder;
    };
    // A fallback exists only while a bridge build is current. It is the executable of a verified,
    // non-bridge previous version.
    EXPECT_EQ(manager.legacyBridgeFallbackExecutable(), std::nullopt);
    install("0.8.4");
    EXPECT_EQ(manager.legacyBridgeFallbackExecutable(), std::nullopt);  // an ordinary build is current
    manager.install(bridgePayload("bridge"), false);
    EXPECT_EQ(manager.legacyBridgeFallbackExecutable(), paths.versions() / "0.8.4/bin/wlft");

    writeFile(paths.versions() / "0.8.4/Resources/x.txt", "damaged");
    // Damage to the previous version removes the fallback.
    EXPECT_EQ(manager.legacyBridgeFallbackExecutable(), std::nullopt);

    // No previous version recorded.
    auto s = state();
    s.previousVersion.reset();
    // writeState overwrites the stored state directly, without any install.
    manager.writeState(s);
    EXPECT_EQ(manager.legacyBridgeFallbackExecutable(), std::nullopt);

    // A previous version that is itself a bridge build.
    s.previousVersion = "0.8.2";
    manager.writeState(s);
    // A previous version of 0.8.2, the bridge's own version, gives no fallback.
    EXPECT_EQ(manager.legacyBridgeFallbackExecutable(), std::nullopt);
}

}  // namespace
