// What the distribution reports about itself, and the checks behind it.
#include "distribution_fixture.hpp"

#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wayloft;
using Status = WayloftDistributionStatus;
using corvane::testing::TempHome;
using wayloft::testing::makePayload;
using wayloft::testing::failure;
using wayloft::testing::writeFile;

constexpr const char* kIncomplete =
    "Managed payload or distribution metadata is incomplete; run distribution repair with a verified payload";
constexpr const char* kActivation = "Managed payload activation or command shim needs repair";
constexpr const char* kForeign = "External wlft installation is user-owned and is not verified by Wayloft";

// Each test gets a fresh temporary home. Members are initialized in declaration order, so `home`
// must come before `paths`, and `paths` before `manager`, because each is built from the one above
// it.
class DistributionStatusTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};
    WayloftDistributionManager manager{paths};

    void installVersion(const std::string& version) {
        // Each version's payload is built in its own `payload-<version>` directory under the home
        // root, so installing two versions in one test does not mix their sources.
        manager.install(makePayload(home.root() / ("payload-" + version), version), false);
    }
    // PATH holds only /usr/bin, so the shim directory is never on it here and `pathConfigured`
    // stays false in every status this helper returns.
    Status status() const { return manager.status({{"PATH", "/usr/bin"}}); }
    std::filesystem::path versionFile(const std::string& version, const std::string& path) const {
        return paths.versions() / version / path;
    }
};

TEST_F(DistributionStatusTest, EmptyHome) {
    const auto s = status();
    EXPECT_EQ(s.ownership, Status::Ownership::missing);
    EXPECT_EQ(s.integrity, Status::Integrity::missing);
    EXPECT_FALSE(s.issue || s.executable || s.currentVersion || s.previousVersion || s.behaviorPackVersion);
    EXPECT_FALSE(s.installed || s.payloadPresent || s.repairRequired || s.engineReady || s.pathConfigured);
    // With nothing installed, a remediation is still offered. It wraps the shim directory in
    // single quotes and appends "$PATH" in double quotes, so the user's existing PATH is kept at
    // the end.
    EXPECT_EQ(s.pathRemediation, "export PATH='" + (paths.home() / ".local/bin").string() + "':\"$PATH\"");
}

TEST_F(DistributionStatusTest, IntactInstallation) {
    installVersion("0.8.4");
    const auto s = status();
    EXPECT_EQ(s.ownership, Status::Ownership::managed);
    EXPECT_EQ(s.integrity, Status::Integrity::verified);
    EXPECT_FALSE(s.issue.has_value());
    EXPECT_FALSE(s.repairRequired);
    EXPECT_TRUE(s.installed);
    EXPECT_TRUE(s.payloadPresent);
    EXPECT_EQ(s.executable, paths.stableExecutable().string());
    EXPECT_EQ(s.currentVersion, "0.8.4");
    // The payload from `makePayload` is expected to report behavior pack "9" alongside its own
    // version.
    EXPECT_EQ(s.behaviorPackVersion, "9");
    // The engine counts as ready only once an opencode file exists in the active engine directory.
    // Writing it leaves integrity verified, so the payload check does not cover that file.
    EXPECT_FALSE(s.engineReady);
    writeFile(paths.activeEngine() / "opencode", "#!/bin/sh\n", 0755);
    EXPECT_TRUE(status().engineReady);
    EXPECT_EQ(status().integrity, Status::Integrity::verified);
}

// Each case damages an intact 0.8.4 installation (with an intact 0.9.0 beside it) in one way.
TEST_F(DistributionStatusTest, FindingsTable) {
    // One damage scenario. An empty `issue` with `repairRequired` false means the damage must
    // still verify. An empty `issue` with repair required means any issue text is accepted.
    struct Case {
        const char* name;
        std::function<void()> damage;
        Status::Ownership ownership;
        std::string issue;  // empty: verified
        bool repairRequired;
    };
    const auto replaceLink = [](const std::filesystem::path& at, const std::filesystem::path& target) {
        // The old entry is removed first because `create_symlink` fails when the path already
        // exists.
        std::filesystem::remove(at);
        std::filesystem::create_symlink(target, at);
    };
    const std::vector<Case> cases = {
        {"flipped byte", [&] { writeFile(versionFile("0.8.4", "Resources/x.txt"), "resource of 0.8.5\n"); },
         Status::Ownership::managed, "Installed payload checksum mismatch: Resources/x.txt", true},
        {"extra file", [&] { writeFile(versionFile("0.8.4", "Resources/new.txt"), "new"); },
         Status::Ownership::managed, "", false},
        {"entry turned into a link", [&] {
             // The file is moved aside and linked back, so its content is unchanged. The finding
             // can therefore only come from the entry now being a symlink, not from a checksum.
             std::filesystem::rename(versionFile("0.8.4", "Resources/x.txt"), home.root() / "moved");
             std::filesystem::create_symlink(home.root() / "moved", versionFile("0.8.4", "Resources/x.txt"));
         }, Status::Ownership::managed, "Installed payload contains symlink: Resources/x.txt", true},
        {"missing entry", [&] { std::filesystem::remove(versionFile("0.8.4", "Resources/x.txt")); },
         Status::Ownership::managed, "", true},
        {"executable lost its bits", [&] { std::filesystem::permissions(versionFile("0.8.4", "bin/wlft"), std::filesystem::perms::owner_read); },
         Status::Ownership::managed, "Installed payload is not executable: bin/wlft", true},
        {"current at another intact version", [&] { replaceLink(paths.activeVersion(), paths.versions() / "0.9.0"); },
         Status::Ownership::managed, kActivation, true},
        {"root/bin/wlft missing", [&] { std::filesystem::remove(paths.stableExecutable()); },
         Status::Ownership::managed, kActivation, true},
        {"relative managed shim", [&] { replaceLink(paths.userExecutable(), "../../.wayloft/bin/wlft"); },
         Status::Ownership::managed, "", false},
        {"shim straight into the version", [&] { replaceLink(paths.userExecutable(), versionFile("0.8.4", "bin/wlft")); },
         Status::Ownership::managed, "", false},
        {"foreign file with a state", [&] {
             std::filesystem::remove(paths.userExecutable());
             writeFile(paths.userExecutable(), "#!/bin/sh\n", 0755);
         }, Status::Ownership::external, kActivation, true},
        {"dangling foreign link", [&] { replaceLink(paths.userExecutable(), home.root() / "gone"); },
         Status::Ownership::external, kActivation, true},
        {"state schema 2", [&] {
             auto state = *manager.recordedState();
             state.schemaVersion = 2;
             writeFile(paths.distributionState(), encodeStored(toJSON(state)));
         }, Status::Ownership::managed, "Managed payload metadata does not match distribution state", true},
        {"state names a version whose manifest says another", [&] {
             wayloft::testing::editManifest(paths.versions() / "0.8.4", [](WayloftPayloadManifest& m) {
                 m.payloadVersion = m.wayloftVersion = "0.8.5";
             });
         }, Status::Ownership::managed, "Managed payload metadata does not match distribution state", true},
        {"current version escapes", [&] {
             auto state = *manager.recordedState();
             state.currentVersion = "../x";
             writeFile(paths.distributionState(), encodeStored(toJSON(state)));
         }, Status::Ownership::managed, kIncomplete, true},
        {"current version too long", [&] {
             auto state = *manager.recordedState();
             // "1.0.0-" plus 123 letters is 129 characters, one more than the 128 that
             // `versionFile`'s neighbour test accepts. The directory is created so the rejection
             // cannot come from it being absent.
             state.currentVersion = "1.0.0-" + std::string(123, 'a');
             std::filesystem::create_directories(paths.versions() / state.currentVersion);
             writeFile(paths.distributionState(), encodeStored(toJSON(state)));
         }, Status::Ownership::managed, kIncomplete, true},
        {"installed manifest garbage", [&] { writeFile(versionFile("0.8.4", "payload.json"), "{"); },
         Status::Ownership::managed, kIncomplete, true},
    };
    // 0.9.0 is installed first so that 0.8.4, installed last, is the current version. The "current
    // at another intact version" case relies on this ordering.
    installVersion("0.9.0");
    installVersion("0.8.4");
    const auto intact = home.root() / "intact";
    // `copy_symlinks` keeps the current link and the shim as links. If they were followed, the
    // snapshot would hold plain copies and the restored home would no longer be the intact
    // installation.
    std::filesystem::copy(paths.home(), intact, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    for (const auto& c : cases) {
        std::filesystem::remove_all(paths.home());
        // The home is restored from the snapshot before every case, so each damage is applied to
        // the same intact state and the cases stay independent.
        std::filesystem::copy(intact, paths.home(), std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        // The baseline is asserted first, so a broken restore stops the run instead of being
        // blamed on the case that follows.
        ASSERT_EQ(status().integrity, Status::Integrity::verified) << c.name;
        c.damage();
        const auto s = status();
        EXPECT_EQ(s.ownership, c.ownership) << c.name;
        if (c.issue.empty() && !c.repairRequired) {
            // The issue text, if any, is streamed after the case name, so an unexpected finding
            // shows up in the failure message.
            EXPECT_EQ(s.integrity, Status::Integrity::verified) << c.name << ": " << s.issue.value_or("");
        } else {
            EXPECT_EQ(s.integrity, Status::Integrity::unverifiable) << c.name;
            if (!c.issue.empty()) EXPECT_EQ(s.issue, c.issue) << c.name;
            else EXPECT_TRUE(s.issue.has_value()) << c.name;
        }
        EXPECT_EQ(s.repairRequired, c.repairRequired) << c.name;
        // Every case keeps a recorded state, including the ones whose current version is invalid,
        // so the version is still expected to be reported.
        EXPECT_EQ(s.currentVersion.has_value(), true) << c.name;
    }
}

TEST_F(DistributionStatusTest, WithoutStateTable) {
    // A foreign file alone.
    writeFile(paths.userExecutable(), "#!/bin/sh\n", 0755);
    // With no distribution state, a user-owned file at the shim path counts as installed but
    // external. It is unverifiable without asking for repair, and no version is reported.
    auto s = status();
    EXPECT_EQ(s.ownership, Status::Ownership::external);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.integrity, Status::Integrity::unverifiable);
    EXPECT_EQ(s.issue, kForeign);
    EXPECT_FALSE(s.repairRequired);
    EXPECT_EQ(s.executable, paths.userExecutable().string());
    EXPECT_FALSE(s.currentVersion.has_value());

    // A foreign link reports its final target.
    std::filesystem::remove(paths.userExecutable());
    writeFile(home.root() / "other/wlft", "#!/bin/sh\n", 0755);
    std::filesystem::create_symlink(home.root() / "other/wlft", paths.userExecutable());
    // For a link, the reported executable is the link's final target, not the shim path itself.
    EXPECT_EQ(status().executable, (home.root() / "other/wlft").string());

    // An undecodable state file, or a directory in its place: incomplete, repair needed.
    std::filesystem::remove(paths.userExecutable());
    for (bool directory : {false, true}) {
        // The state path is tried first as undecodable text and then as a directory. Both are
        // expected to read as incomplete with repair required, while nothing counts as installed.
        if (directory) std::filesystem::create_directories(paths.distributionState());
        else writeFile(paths.distributionState(), "not json");
        s = status();
        EXPECT_EQ(s.ownership, Status::Ownership::missing);
        EXPECT_EQ(s.issue, kIncomplete);
        EXPECT_TRUE(s.repairRequired);
        EXPECT_FALSE(s.installed);
        // `remove_all` clears the path in both of its shapes, a file or a directory, before the
        // next iteration.
        std::filesystem::remove_all(paths.distributionState());
    }

    // Hidden work directories are no payload; a version-named one is.
    std::filesystem::create_directories(paths.versions() / ".stage-X");
    // A version directory whose name starts with a dot does not count as a payload, so integrity
    // stays missing.
    EXPECT_FALSE(status().payloadPresent);
    EXPECT_EQ(status().integrity, Status::Integrity::missing);
    std::filesystem::create_directories(paths.versions() / "0.8.4");
    EXPECT_TRUE(status().payloadPresent);
    // A directory with a valid version name but no contents counts as a payload present, yet it is
    // reported as incomplete.
    EXPECT_EQ(status().issue, kIncomplete);
}

TEST_F(DistributionStatusTest, PathCheck) {
    const std::string shimDirectory = (paths.home() / ".local/bin").string();
    // The first entry has an empty PATH element and a trailing slash. The second,
    // ".local/bin/../bin/", resolves lexically to the shim directory, so both are expected to
    // match even though the directory does not exist yet.
    const std::pair<std::string, bool> cases[] = {
        {"/usr/bin::" + shimDirectory + "/", true},
        {shimDirectory + "/../bin/", true},
        // Without a trailing slash it names the directory only when the directory exists.
        {"/usr/bin:" + shimDirectory, false},
        {"", false},
    };
    for (const auto& [path, configured] : cases) {
        const auto s = manager.status({{"PATH", path}});
        EXPECT_EQ(s.pathConfigured, configured) << path;
        EXPECT_EQ(s.pathRemediation.has_value(), !configured) << path;
    }
    // Having no PATH variable at all is treated as not configured.
    EXPECT_FALSE(manager.status({}).pathConfigured);
    std::filesystem::create_directories(shimDirectory);
    // The entry without a trailing slash, rejected above, matches once the shim directory really
    // exists.
    EXPECT_TRUE(manager.status({{"PATH", "/usr/bin:" + shimDirectory}}).pathConfigured);

    WayloftDistributionManager quoted{WayloftPaths(home.root() / "it's")};
    // An apostrophe in the home path is quoted by closing the single quote, adding an escaped
    // quote and reopening the quote: `it'\''s`.
    EXPECT_EQ(quoted.status({}).pathRemediation,
              "export PATH='" + home.root().string() + "/it'\\''s/.local/bin':\"$PATH\"");
}

TEST_F(DistributionStatusTest, VersionDirectoryAndVerification) {
    EXPECT_EQ(manager.versionDirectory("0.8.4"), paths.versions() / "0.8.4");
    // Rejected versions are a parent escape, a two-part version, an empty string and a
    // 129-character string. The 128-character version on the next line passes, and `failure`
    // reports "(no failure)" when nothing throws.
    for (const std::string& bad : std::vector<std::string>{"../x", "0.8", "", "1.0.0-" + std::string(123, 'a')})
        EXPECT_EQ(failure([&] { manager.versionDirectory(bad); }), "Invalid Wayloft payload version: " + bad);
    EXPECT_EQ(failure([&] { manager.versionDirectory("1.0.0-" + std::string(122, 'a')); }), "(no failure)");

    installVersion("0.8.4");
    const auto directory = paths.versions() / "0.8.4";
    auto manifest = decodePayloadManifest(corvane::testing::readAll(directory / "payload.json"));
    auto withFalse = manifest;
    withFalse.legacyUpdateBridge = false;
    // A manifest that differs from the installed one only in `legacyUpdateBridge` is already a
    // mismatch.
    EXPECT_EQ(failure([&] { manager.verifyInstalled(directory, withFalse); }),
              "Installed payload manifest mismatch or invalid directory");
    // Even the matching manifest is refused when it is checked against the active-version link
    // instead of the version directory itself.
    EXPECT_EQ(failure([&] { manager.verifyInstalled(paths.activeVersion(), manifest); }),
              "Installed payload manifest mismatch or invalid directory");

    // A manifest whose bin/wlft is not marked executable, written into the directory.
    auto notExecutable = manifest;
    for (auto& file : notExecutable.files)
        if (file.path == "bin/wlft") file.executable = false;
    // The altered manifest is also written to disk, so the stored file and the argument agree. The
    // failure must then come from bin/wlft not being marked executable, not from a manifest
    // mismatch.
    writeFile(directory / "payload.json", encodeStored(toJSON(notExecutable)));
    EXPECT_EQ(failure([&] { manager.verifyInstalled(directory, notExecutable); }),
              "Payload does not contain executable bin/wlft");

    // Upper-case digests verify.
    auto upper = manifest;
    for (auto& file : upper.files)
        for (char& c : file.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    writeFile(directory / "payload.json", encodeStored(toJSON(upper)));
    // Only the digest letter case differs here, and verification is expected to pass, so the
    // digest comparison ignores case.
    EXPECT_EQ(failure([&] { manager.verifyInstalled(directory, upper); }), "(no failure)");
}

TEST_F(DistributionStatusTest, ExistenceAndManagedShim) {
    EXPECT_FALSE(manager.exists(paths.userExecutable()));
    std::filesystem::create_directories(paths.userExecutable().parent_path());
    std::filesystem::create_symlink(home.root() / "gone", paths.userExecutable());
    // Unlike `std::filesystem::exists`, which follows links, `manager.exists` counts a dangling
    // link as present.
    EXPECT_TRUE(manager.exists(paths.userExecutable()));
    EXPECT_FALSE(manager.isManagedShim());
    std::filesystem::remove(paths.userExecutable());
    // A dangling link to root/bin/wlft is still the managed shim.
    std::filesystem::create_symlink(paths.stableExecutable(), paths.userExecutable());
    // The shim counts as managed because of the target it names, so it is recognized even when
    // root/bin/wlft itself is missing.
    EXPECT_TRUE(manager.isManagedShim());
}

}  // namespace
