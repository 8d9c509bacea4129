// `wlft update` as users run it: a build with the test key and a file:// stable feed, and a
// build with both update settings empty.
#include "distribution_fixture.hpp"
#include "fake_corvane.hpp"
#include "update_fixture.hpp"

#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wayloft;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using wayloft::testing::fileURL;
using wayloft::testing::workDirectoriesIn;

// Each test gets a temporary home holding the Wayloft paths, a fake runtime, a folder passed as
// TMPDIR and a release folder for archives.
class UpdateCommandTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};
    wayloft::testing::FakeCorvane corvane{home.root() / "corvane"};
    std::filesystem::path temporary = home.root() / "tmp";
    std::filesystem::path release = home.root() / "release";

    // TMPDIR must exist before any run. Several tests check afterwards that it stayed empty.
    void SetUp() override { std::filesystem::create_directories(temporary); }

    // Every run gets the same three variables. TMPDIR is the fixture's folder unless tmp is given.
    corvane::testing::ProcessResult run(const char* binary, const std::vector<std::string>& arguments,
                                        const std::optional<std::filesystem::path>& tmp = std::nullopt) {
        return runProcess(binary, arguments,
                          {.environment = {{"PATH", "/usr/bin:/bin"},
                                           {"WLFT_CORVANE_PATH", corvane.path().string()},
                                           {"TMPDIR", (tmp ? *tmp : temporary).string()}}});
    }
    // A payload made by make-manifest, given `version`, zipped and signed with openssl as a
    // release is; the feed announcing it goes to `feed`.
    void publish(const std::string& version, const std::filesystem::path& feed) {
        const auto folder = home.root() / ("payload-" + version);
        // The payload is a single script that prints its version.
        wayloft::testing::writeFile(folder / "bin/wlft", "#!/bin/sh\necho " + version + "\n", 0755);
        // The manifest is made by the keyed binary itself.
        auto made = run(WLFT_UPDATE_KEYED_BINARY, {"distribution", "make-manifest", "--payload", folder.string(),
                                                   "--source-release", "v" + version});
        ASSERT_EQ(made.status, 0) << made.err;
        // For any version other than 0.8.4, the manifest's payload and Wayloft versions are
        // rewritten to the published one.
        if (version != "0.8.4")
            wayloft::testing::editManifest(folder, [&](auto& m) { m.payloadVersion = m.wayloftVersion = version; });
        const auto archive = release / ("wayloft-" + version + ".zip");
        writeRaw(archive, wayloft::testing::makeZip(wayloft::testing::entriesOf(folder, "wayloft-" + version)));

        // The raw Ed25519 key in PKCS #8 form, signed over the whole archive.
        const auto key = home.root() / "signing-key.der";
        // openssl reads this DER file as the signing key. The seed comes from the fixture.
        writeRaw(key, wayloft::testing::bytesFromHex("302e020100300506032b657004220420") +
                          wayloft::testing::bytesFromHex(wayloft::testing::kTestUpdateSeedHex));
        const auto signature = home.root() / "signature";
        // -rawin signs the archive bytes directly with the Ed25519 key.
        auto signing = runProcess("/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key.string(),
                                                       "-keyform", "DER", "-in", archive.string(), "-out",
                                                       signature.string()});
        ASSERT_EQ(signing.status, 0) << signing.err;

        auto announced = wayloft::testing::signedRelease(readAll(archive), version, fileURL(archive));
        // The fixture's signature must equal the one openssl produced, so the feed carries a
        // signature confirmed by a separate signer.
        ASSERT_EQ(announced.edSignature, wayloft::testing::base64(readAll(signature)));
        writeRaw(feed, wayloft::testing::feedText(announced));
    }
};

TEST_F(UpdateCommandTest, ChecksInstallsAndThenIsUpToDate) {
    // This fixed path is the keyed binary's feed when no --feed is given, as the feedURL check
    // below shows.
    const std::filesystem::path feed = WLFT_TEST_UPDATE_FEED;
    publish("0.9.0", feed);
    // The destructor removes the shared feed file even when an ASSERT returns early.
    struct RemoveFeed {
        std::filesystem::path feed;
        ~RemoveFeed() { std::filesystem::remove(feed); }
    } removeFeed{feed};
    const char* wlft = WLFT_UPDATE_KEYED_BINARY;

    auto result = run(wlft, {"update", "--check", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto status = decodeUpdateStatus(result.out);
    EXPECT_EQ(toString(status.state), "update-available");
    EXPECT_EQ(status.installedVersion, "0.8.4");
    EXPECT_EQ(status.latestVersion, "0.9.0");
    EXPECT_TRUE(status.compatible);
    EXPECT_EQ(status.feedURL, fileURL(feed));
    // --adopt is ignored with --check.
    result = run(wlft, {"update", "--check", "--adopt"});
    EXPECT_EQ(result.out, "Wayloft update available: 0.8.4 -> 0.9.0\n");
    // A check downloads nothing into the temporary folder.
    EXPECT_TRUE(std::filesystem::is_empty(temporary));

    // Without --check the update installs, reports verified integrity and leaves no work
    // directories behind.
    result = run(wlft, {"update", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto installed = decodeDistributionStatus(result.out);
    EXPECT_EQ(installed.currentVersion, "0.9.0");
    EXPECT_EQ(installed.integrity, WayloftDistributionStatus::Integrity::verified);
    EXPECT_TRUE(workDirectoriesIn(temporary).empty());

    // Again: the archive is gone and no temporary folder can be made, so only a run that
    // downloads and unpacks nothing succeeds.
    std::filesystem::remove(release / "wayloft-0.9.0.zip");
    const auto blocked = home.root() / "not-a-folder";
    writeRaw(blocked, "");
    // TMPDIR lies under a regular file, so no temporary folder can be created there.
    result = run(wlft, {"update"}, blocked / "tmp");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Wayloft 0.9.0 is active at " + *installed.executable + "\n");
    result = run(wlft, {"update", "--json"}, blocked / "tmp");
    EXPECT_EQ(decodeDistributionStatus(result.out), installed);

    result = run(wlft, {"update", "--check"});
    EXPECT_EQ(result.out, "Wayloft is up-to-date at 0.9.0 (latest 0.9.0)\n");
}

TEST_F(UpdateCommandTest, FeedOptionIsCheckedBeforeAnyDownload) {
    const auto feed = release / "feed.json";
    publish("0.9.0", feed);
    // In turn: an unsupported scheme, a relative path, plain http and text that is not a URL.
    for (const char* value : {"ftp://x", "feed.json", "http://127.0.0.1:1/feed.json", "::"}) {
        auto result = run(WLFT_UPDATE_KEYED_BINARY, {"update", "--check", "--feed", value});
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, "wlft: Invalid Wayloft update feed URL\n") << value;
        EXPECT_EQ(result.out, "") << value;
    }
    // The fake runtime was never called, so the URL was refused before anything else ran.
    EXPECT_TRUE(corvane.calls().empty());
    // The scheme is compared in any case.
    auto result = run(WLFT_UPDATE_KEYED_BINARY, {"update", "--check", "--feed", "FILE://" + feed.string()});
    EXPECT_EQ(result.out, "Wayloft update available: 0.8.4 -> 0.9.0\n") << result.err;
}

TEST_F(UpdateCommandTest, WithoutAProxyTheReleaseIsIncompatible) {
    const auto feed = release / "feed.json";
    publish("0.9.0", feed);
    const auto missing = home.root() / "no-corvane";
    // WLFT_CORVANE_PATH names nothing, and PATH is not set in these runs.
    auto result = runProcess(WLFT_UPDATE_KEYED_BINARY, {"update", "--check", "--json", "--feed", fileURL(feed)},
                             {.environment = {{"WLFT_CORVANE_PATH", missing.string()}, {"TMPDIR", temporary.string()}}});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto status = decodeUpdateStatus(result.out);
    // The check still reports the newer release, but marks it incompatible rather than failing.
    EXPECT_EQ(toString(status.state), "incompatible");
    EXPECT_TRUE(status.updateAvailable);
    EXPECT_FALSE(status.compatible);
    result = runProcess(WLFT_UPDATE_KEYED_BINARY, {"update", "--feed", fileURL(feed)},
                        {.environment = {{"WLFT_CORVANE_PATH", missing.string()}, {"TMPDIR", temporary.string()}}});
    // Installing refuses with exit 1 before anything is written into the temporary folder.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wlft: Incompatible Corvane runtime: Wayloft 0.9.0 requires newer Corvane capabilities or macOS\n");
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(UpdateCommandTest, DefaultBuildRefusesEveryUpdate) {
    // This build has no feed URL set, so both modes fail on the feed first.
    auto result = run(WLFT_UPDATE_UNSET_BINARY, {"update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "wlft: Invalid Wayloft update feed URL\n");
    result = run(WLFT_UPDATE_UNSET_BINARY, {"update", "--check"});
    EXPECT_EQ(result.err, "wlft: Invalid Wayloft update feed URL\n");

    const auto feed = release / "feed.json";
    publish("0.9.0", feed);
    const auto before = wayloft::testing::picture(paths);
    // Even with a valid --feed, the empty embedded key refuses the update.
    result = run(WLFT_UPDATE_UNSET_BINARY, {"update", "--feed", fileURL(feed)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "wlft: The embedded Wayloft update public key is invalid.\n");
    // The picture of the Wayloft paths is unchanged, so nothing was installed.
    EXPECT_EQ(wayloft::testing::picture(paths), before);
    EXPECT_TRUE(workDirectoriesIn(temporary).empty());
}

}  // namespace
