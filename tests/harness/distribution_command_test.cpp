// `wlft distribution ...` as users run it, in a temporary WLFT_HOME.
#include "distribution_fixture.hpp"

#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace wayloft;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using wayloft::testing::writeFile;

// Runs the built wlft binary as a child process against a TempHome. WayloftPaths is rooted at the
// same place the child uses, so tests can inspect what the command wrote.
class DistributionCommandTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};

    corvane::testing::ProcessResult wlft(const std::vector<std::string>& arguments) {
        // Every run is given PATH set to the system directories.
        return runProcess(WLFT_BINARY, arguments, {.environment = {{"PATH", "/usr/bin:/bin"}}});
    }
    // A payload made by make-manifest, then given `version` by hand.
    std::filesystem::path payload(const std::string& version) {
        // Each version has its own folder, so calling payload again for a version rewrites the
        // same folder and manifest.
        const auto folder = home.root() / ("payload-" + version);
        writeFile(folder / "bin/wlft", "#!/bin/sh\necho " + version + "\n", 0755);
        writeFile(folder / "Resources/x.txt", "x of " + version + "\n");
        auto made = wlft({"distribution", "make-manifest", "--payload", folder.string(), "--source-release", "v" + version});
        EXPECT_EQ(made.status, 0) << made.err;
        // make-manifest reports 0.8.4 whatever release tag it is given. Any other version is
        // therefore set by editing the manifest afterwards.
        EXPECT_EQ(made.out, "Wrote payload.json for Wayloft 0.8.4\n");
        if (version != "0.8.4")
            wayloft::testing::editManifest(folder, [&](auto& m) { m.payloadVersion = m.wayloftVersion = version; });
        return folder;
    }
    WayloftDistributionStatus status() {
        auto result = wlft({"distribution", "status", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        return decodeDistributionStatus(result.out);
    }
};

TEST_F(DistributionCommandTest, UsageTexts) {
    const std::string u1 =
        "wlft: Usage: wlft distribution install|status|repair|rollback|remove [--payload <dir>] [--adopt] [--json]\n";
    // A bare distribution and an unknown subcommand print the same usage line on stderr.
    EXPECT_EQ(wlft({"distribution"}).err, u1);
    EXPECT_EQ(wlft({"distribution", "bogus"}).err, u1);
    // make-manifest without --source-release fails with status 1 and prints its own usage line.
    auto result = wlft({"distribution", "make-manifest", "--payload", "dir"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wlft: Usage: wlft distribution make-manifest --payload <dir> --source-release <tag> [--json]\n");
    // Status on an empty home: two blanks where the version would be.
    result = wlft({"distribution", "status"});
    // With nothing installed, the status text prints empty version fields and an export line for
    // the .local/bin directory under paths.home(), where the shim is placed.
    EXPECT_EQ(result.out, "Wayloft: missing  \u00B7 integrity missing\nTo use wlft in this terminal, run: export PATH='" +
                              (paths.home() / ".local/bin").string() + "':\"$PATH\"\n");
}

TEST_F(DistributionCommandTest, MakeManifestJsonAndBridge) {
    const auto folder = home.root() / "bridge";
    writeFile(folder / "bin/wlft", "#!/bin/sh\n", 0755);
    // With --legacy-update-bridge, the manifest reports 0.8.2 for both version fields, sets the
    // bridge flag and lists four minimum capabilities.
    auto result = wlft({"distribution", "make-manifest", "--payload", folder.string(), "--source-release", "b1",
                        "--legacy-update-bridge", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto manifest = decodePayloadManifest(result.out);
    EXPECT_EQ(manifest.payloadVersion, "0.8.2");
    EXPECT_EQ(manifest.wayloftVersion, "0.8.2");
    EXPECT_EQ(manifest.legacyUpdateBridge, true);
    EXPECT_EQ(manifest.minimumCorvaneCapabilities.size(), 4u);
    // The JSON escapes the slash in file paths, so the bin/wlft entry appears as "bin\/wlft".
    EXPECT_NE(result.out.find("\"bin\\/wlft\""), std::string::npos);

    // Any symlink inside the payload makes make-manifest fail, and the message names the link
    // relative to the payload.
    std::filesystem::create_symlink("wlft", folder / "bin/alias");
    result = wlft({"distribution", "make-manifest", "--payload", folder.string(), "--source-release", "b1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "wlft: Payload contains symlink: bin/alias\n");
}

TEST_F(DistributionCommandTest, InstallDamageRepairRollbackRemove) {
    // install --json prints the resulting status, which must equal a fresh status query.
    auto result = wlft({"distribution", "install", "--payload", payload("0.8.4").string(), "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto s = decodeDistributionStatus(result.out);
    EXPECT_EQ(s.ownership, WayloftDistributionStatus::Ownership::managed);
    EXPECT_EQ(s.integrity, WayloftDistributionStatus::Integrity::verified);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.executable, paths.stableExecutable().string());
    EXPECT_EQ(status(), s);
    // Activation is a chain of links: the user shim points at the stable executable, which points
    // into the versioned directory.
    EXPECT_EQ(std::filesystem::read_symlink(paths.userExecutable()), paths.stableExecutable());
    EXPECT_EQ(std::filesystem::read_symlink(paths.stableExecutable()), paths.versions() / "0.8.4/bin/wlft");
    // The state file is created owner-only.
    EXPECT_EQ(corvane::testing::fileMode(paths.distributionState()), 0600u);
    EXPECT_EQ(namesIn(paths.versions()), std::vector<std::string>{"0.8.4"});
    const auto text = wlft({"distribution", "status"}).out;
    EXPECT_EQ(text.substr(0, text.find('\n')), "Wayloft: managed 0.8.4 \u00B7 integrity verified");
    // The installed command runs.
    EXPECT_EQ(runProcess(paths.userExecutable(), {}).out, "0.8.4\n");

    // One flipped byte.
    const auto damaged = paths.versions() / "0.8.4/Resources/x.txt";
    std::string bytes = readAll(damaged);
    // Flipping the lowest bit of the first byte changes the file's digest without changing its
    // size.
    bytes[0] ^= 1;
    writeFile(damaged, bytes);
    s = status();
    // A checksum mismatch reports integrity as unverifiable, sets repairRequired, and names the
    // damaged file.
    EXPECT_EQ(s.integrity, WayloftDistributionStatus::Integrity::unverifiable);
    EXPECT_TRUE(s.repairRequired);
    EXPECT_EQ(s.issue, "Installed payload checksum mismatch: Resources/x.txt");
    // The state bytes are saved here so the refused install below can be shown to leave the state
    // file unchanged.
    const auto state = readAll(paths.distributionState());
    // install will not reuse a damaged directory of the same version. It fails with status 1 and
    // points to repair instead.
    result = wlft({"distribution", "install", "--payload", payload("0.8.4").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wlft: Installed payload checksum mismatch: Resources/x.txt. Run `wlft distribution repair --payload "
              "<verified-payload>`; user state will be preserved\n");
    EXPECT_EQ(readAll(paths.distributionState()), state);
    // repair installs a fresh copy of the version. It keeps the damaged directory under versions
    // with a .quarantine-0.8.4- prefix.
    result = wlft({"distribution", "repair", "--payload", payload("0.8.4").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
              "Wayloft 0.8.4 installed at " + paths.stableExecutable().string());
    EXPECT_EQ(status().integrity, WayloftDistributionStatus::Integrity::verified);
    bool quarantined = false;
    for (const auto& name : namesIn(paths.versions())) quarantined |= name.starts_with(".quarantine-0.8.4-");
    EXPECT_TRUE(quarantined);

    // A newer version, then back and forth.
    result = wlft({"distribution", "install", "--payload", payload("0.9.0").string(), "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Installing a newer version records the version it replaced as previous.
    EXPECT_EQ(decodeDistributionStatus(result.out).previousVersion, "0.8.4");
    // rollback swaps the current and previous versions. Two rollbacks in a row therefore return to
    // 0.9.0, which the shim then runs.
    EXPECT_EQ(wlft({"distribution", "rollback"}).out, "Rolled back to Wayloft 0.8.4\n");
    EXPECT_EQ(status().currentVersion, "0.8.4");
    result = wlft({"distribution", "rollback", "--json"});
    EXPECT_EQ(decodeDistributionStatus(result.out).currentVersion, "0.9.0");
    EXPECT_EQ(runProcess(paths.userExecutable(), {}).out, "0.9.0\n");

    std::filesystem::remove_all(paths.versions() / "0.8.4");
    // With the previous version's directory deleted, rollback fails instead of activating it.
    EXPECT_EQ(wlft({"distribution", "rollback"}).err, "wlft: Previous Wayloft payload is missing or invalid\n");

    // remove --json prints only "installed" as false. With no state left, rollback reports that no
    // previous payload exists. A second remove still succeeds and prints the text message.
    EXPECT_EQ(wlft({"distribution", "remove", "--json"}).out, "{\n  \"installed\" : false\n}\n");
    EXPECT_EQ(wlft({"distribution", "rollback"}).err, "wlft: No previous Wayloft payload is available\n");
    EXPECT_EQ(wlft({"distribution", "remove"}).out, "Managed Wayloft installation removed\n");
}

TEST_F(DistributionCommandTest, AdoptionThroughTheCommand) {
    writeFile(home.root() / "theirs/wlft", "#!/bin/sh\necho theirs\n", 0755);
    std::filesystem::create_directories(paths.userExecutable().parent_path());
    std::filesystem::create_symlink(home.root() / "theirs/wlft", paths.userExecutable());
    const auto folder = payload("0.8.4");
    auto result = wlft({"distribution", "install", "--payload", folder.string()});
    // A foreign wlft linked at the shim path makes a plain install fail without writing any state.
    EXPECT_EQ(result.err, "wlft: An external wlft installation exists at " + paths.userExecutable().string() +
                              "; retry with --adopt\n");
    EXPECT_FALSE(std::filesystem::exists(paths.distributionState()));
    // With --adopt the install goes ahead and records the old link target. remove later puts that
    // target back at the shim path.
    ASSERT_EQ(wlft({"distribution", "install", "--payload", folder.string(), "--adopt"}).status, 0);
    EXPECT_EQ(decodeDistributionState(readAll(paths.distributionState())).adoptedShimTarget,
              (home.root() / "theirs/wlft").string());
    ASSERT_EQ(wlft({"distribution", "remove"}).status, 0);
    EXPECT_EQ(runProcess(paths.userExecutable(), {}).out, "theirs\n");
}

TEST_F(DistributionCommandTest, InstallWithoutPayloadUsesTheRunningVersion) {
    const auto folder = payload("0.8.4");
    ASSERT_EQ(wlft({"distribution", "install", "--payload", folder.string()}).status, 0);
    // The installed "bin/wlft" is a script here, so the real binary is placed into a payload.
    const auto real = home.root() / "real";
    std::filesystem::create_directories(real / "bin");
    // The real binary is copied into a payload and given version 0.9.1, so the shim can run wlft
    // itself.
    std::filesystem::copy_file(WLFT_BINARY, real / "bin/wlft");
    ASSERT_EQ(wlft({"distribution", "make-manifest", "--payload", real.string(), "--source-release", "r"}).status, 0);
    wayloft::testing::editManifest(real, [](auto& m) { m.payloadVersion = m.wayloftVersion = "0.9.1"; });
    ASSERT_EQ(wlft({"distribution", "install", "--payload", real.string()}).status, 0);
    // Through the shim, without --payload: the active version's own directory is the payload.
    auto result = runProcess(paths.userExecutable(), {"distribution", "install", "--json"},
                             {.environment = {{"PATH", "/usr/bin"}}});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto s = decodeDistributionStatus(result.out);
    EXPECT_EQ(s.currentVersion, "0.9.1");
    EXPECT_EQ(s.previousVersion, "0.8.4");
    EXPECT_EQ(s.integrity, WayloftDistributionStatus::Integrity::verified);
}

TEST_F(DistributionCommandTest, ConcurrentInstallsTakeTurns) {
    const auto folder = payload("0.8.4");
    // Children write their output to /dev/null. The descriptor is closed only after both
    // concurrent children have finished.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = [&] {
        return corvane::testing::spawnProcess(
            {WLFT_BINARY, "distribution", "install", "--payload", folder.string(), "--json"},
            {.output = quiet, .error = quiet});
    };

    // While another holder has the lock, an install waits.
    std::filesystem::create_directories(paths.root());
    // The test itself takes the exclusive flock on the distribution lock, as another installer
    // would.
    const int lock = ::open(paths.distributionLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int waiting = start();
    // nullopt means the child is still running after 500 ms. Since no state file exists yet, the
    // child is blocked before writing anything.
    EXPECT_EQ(corvane::testing::waitProcessFor(waiting, std::chrono::milliseconds(500)), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(paths.distributionState()));
    ::close(lock);
    // Closing the descriptor releases the lock, and the waiting install then finishes with status
    // 0.
    EXPECT_EQ(corvane::testing::waitProcess(waiting), 0);

    // Two at once: one installs, the other then reuses the directory.
    std::filesystem::remove_all(paths.home());
    const int first = start();
    const int second = start();
    EXPECT_EQ(corvane::testing::waitProcess(first), 0);
    EXPECT_EQ(corvane::testing::waitProcess(second), 0);
    ::close(quiet);
    EXPECT_EQ(namesIn(paths.versions()), std::vector<std::string>{"0.8.4"});
    EXPECT_EQ(status().integrity, WayloftDistributionStatus::Integrity::verified);
    EXPECT_EQ(decodeDistributionState(readAll(paths.distributionState())).currentVersion, "0.8.4");
}

}  // namespace
