// The update install over real file feeds, zip archives and unzip: what it installs, and that
// every failure leaves the installation as it was with no work directory behind.
#include "distribution_fixture.hpp"
#include "update_fixture.hpp"

#include "harness/core/error.hpp"
#include "harness/core/wayloft.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace wayloft;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using wayloft::testing::entriesOf;
using wayloft::testing::failure;
using wayloft::testing::fileURL;
using wayloft::testing::makePayload;
using wayloft::testing::makeZip;
using wayloft::testing::picture;
using wayloft::testing::signedRelease;
using wayloft::testing::workDirectoriesIn;
using wayloft::testing::ZipEntry;
using Ownership = WayloftDistributionStatus::Ownership;

// Remembers every directory the manager creates.
class RecordingFileManager final : public WayloftFileManager {
public:
    // The path is recorded before delegating, so a directory the base class fails to create is
    // still listed.
    void createDirectory(const std::filesystem::path& path, mode_t mode) override {
        created.push_back(path);
        WayloftFileManager::createDirectory(path, mode);
    }
    std::vector<std::filesystem::path> created;
};

// Each test gets a fresh TempHome. The installation lives under home/wayloft, archives and feeds
// under home/release, and TMPDIR points at home/tmp, where the tests expect the manager's work
// directories to appear and then vanish.
class UpdateInstallTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};
    std::filesystem::path temporary = home.root() / "tmp";
    std::filesystem::path release = home.root() / "release";
    // Both are shared by every manager() call, so `urls` and `created` accumulate across managers
    // until a test clears them.
    std::shared_ptr<wayloft::testing::RecordingDownloader> downloader =
        std::make_shared<wayloft::testing::RecordingDownloader>();
    std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();

    void SetUp() override {
        // The folder must exist before TMPDIR names it.
        std::filesystem::create_directories(temporary);
        home.setEnv("TMPDIR", temporary.string());
    }

    std::filesystem::path payload(const std::string& version) {
        const auto folder = home.root() / ("payload-" + version);
        // Each version is built once per test and reused, so later reads of payload(version)
        // compare against the same files that were installed.
        if (!std::filesystem::exists(folder)) makePayload(folder, version);
        return folder;
    }
    // The archive at release/<name>, with a feed announcing it; `change` edits the release.
    WayloftUpdateRelease publish(const std::string& archive, const std::string& version,
                                 const std::function<void(WayloftUpdateRelease&)>& change = nullptr) {
        // Every publish rewrites feed.json, so only the last published release is announced.
        const auto at = release / ("wayloft-" + version + ".zip");
        writeRaw(at, archive);
        auto announced = signedRelease(archive, version, fileURL(at));
        // `change` runs after signing, so it alters the announced record without re-signing the
        // archive.
        if (change) change(announced);
        writeRaw(release / "feed.json", wayloft::testing::feedText(announced));
        return announced;
    }
    WayloftUpdateRelease publishPayload(const std::string& version) {
        auto entries = entriesOf(payload(version), "wayloft-" + version);
        // A hidden file beside the payload root; the first test installs successfully with it
        // present.
        entries.push_back({".hidden-note", "beside the root"});
        return publish(makeZip(entries), version);
    }
    // The capability provider returns the same minimums signedRelease declares, so compatibility
    // passes unless a case changes the release.
    WayloftUpdateManager manager() {
        return WayloftUpdateManager(
            paths, files, downloader,
            std::make_shared<UnzipArchiveExtractor>(std::make_shared<ProcessRunner>()),
            fileURL(release / "feed.json"), std::string(wayloft::testing::kTestUpdatePublicKey),
            [] { return CapabilityMap(Wayloft::minimumCorvaneCapabilities().begin(),
                                      Wayloft::minimumCorvaneCapabilities().end()); });
    }
    // Compares path text by prefix only.
    bool createdUnder(const std::filesystem::path& folder) const {
        for (const auto& path : files->created)
            if (path.string().starts_with(folder.string())) return true;
        return false;
    }
};

// 0.8.4 is installed and managed first, so 0.9.0 is a newer release and 0.8.4 becomes the previous
// version.
TEST_F(UpdateInstallTest, InstallsTheLatestReleaseOnceThenHasNothingToDo) {
    WayloftDistributionManager(paths).install(payload("0.8.4"), false);
    publishPayload("0.9.0");

    auto status = manager().install(false);
    EXPECT_EQ(status.currentVersion, "0.9.0");
    EXPECT_EQ(status.previousVersion, "0.8.4");
    EXPECT_EQ(status.integrity, WayloftDistributionStatus::Integrity::verified);
    EXPECT_EQ(status.ownership, Ownership::managed);
    EXPECT_EQ(readAll(paths.versions() / "0.9.0/bin/wlft"), readAll(payload("0.9.0") / "bin/wlft"));
    // Two URLs: the feed, then the archive.
    EXPECT_EQ(downloader->urls.size(), 2u);
    EXPECT_TRUE(createdUnder(temporary));
    EXPECT_TRUE(workDirectoriesIn(temporary).empty());

    // Again: the feed alone is read, nothing is written.
    downloader->urls.clear();
    files->created.clear();
    // The whole status must match, showing that the second install changed nothing.
    EXPECT_EQ(manager().install(false), status);
    EXPECT_EQ(downloader->urls, std::vector<std::string>{fileURL(release / "feed.json")});
    EXPECT_TRUE(files->created.empty());
    EXPECT_EQ(manager().check().state, WayloftUpdateStatus::State::upToDate);
}

TEST_F(UpdateInstallTest, ArchiveWithThePayloadAtItsTop) {
    // An empty prefix puts the payload's files at the archive's top with no wrapping folder.
    const auto announced = publish(makeZip(entriesOf(payload("0.9.0"), "")), "0.9.0");
    EXPECT_EQ(manager().install(false).currentVersion, "0.9.0");
    EXPECT_TRUE(workDirectoriesIn(temporary).empty());
}

// With nothing managed, the manager compares against its own version, 0.8.4 as these expectations
// show. 0.8.3 is older, so only the feed is fetched and nothing changes. 0.8.4 is equal and still
// gets installed and becomes managed.
TEST_F(UpdateInstallTest, WithNothingManagedOnlyTheOwnVersionOrNewerIsInstalled) {
    publishPayload("0.8.3");
    const auto before = picture(paths);
    auto status = manager().install(false);
    EXPECT_EQ(status.ownership, Ownership::missing);
    EXPECT_EQ(downloader->urls.size(), 1u);
    EXPECT_EQ(picture(paths), before);

    publishPayload("0.8.4");
    status = manager().install(false);
    EXPECT_EQ(status.ownership, Ownership::managed);
    EXPECT_EQ(status.currentVersion, "0.8.4");
    // Managed now, so the same release is nothing to do.
    downloader->urls.clear();
    EXPECT_EQ(manager().install(false), status);
    // One URL: the feed alone.
    EXPECT_EQ(downloader->urls.size(), 1u);
}

// The shim is a symlink to a file outside the managed tree. The refusal comes after the feed alone
// is read and before any write; passing true to install adopts it.
TEST_F(UpdateInstallTest, ExternalShimNeedsAdoption) {
    std::filesystem::create_directories(home.root() / "elsewhere");
    wayloft::testing::writeFile(home.root() / "elsewhere/wlft", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(paths.userExecutable().parent_path());
    std::filesystem::create_symlink(home.root() / "elsewhere/wlft", paths.userExecutable());
    publishPayload("0.9.0");
    const auto before = picture(paths);
    EXPECT_EQ(failure([&] { manager().install(false); }),
              "An external wlft installation exists at " + paths.userExecutable().string() +
                  "; retry with `wlft update --adopt` to make it managed");
    EXPECT_EQ(downloader->urls.size(), 1u);
    EXPECT_EQ(picture(paths), before);

    const auto status = manager().install(true);
    EXPECT_EQ(status.ownership, Ownership::managed);
    EXPECT_EQ(status.currentVersion, "0.9.0");
}

TEST_F(UpdateInstallTest, EveryFailureLeavesTheInstallationAsItWas) {
    WayloftDistributionManager(paths).install(payload("0.8.4"), false);
    const auto folder = payload("0.9.0");
    const auto good = entriesOf(folder, "wayloft-0.9.0");
    // Appends extra entries after the valid payload, so the archive still holds the good payload
    // root plus the addition.
    const auto with = [&](std::vector<ZipEntry> extra) {
        auto entries = good;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return makeZip(entries);
    };
    const std::string goodZip = makeZip(good);
    // The first half of the bytes; the entries remain but the end of the zip is lost.
    const std::string truncated = goodZip.substr(0, goodZip.size() / 2);
    auto twice = good;
    // Inserted at index 1, right after the root folder entry, so the earlier copy of bin/wlft
    // comes before the real one.
    twice.insert(twice.begin() + 1, {"wayloft-0.9.0/bin/wlft", "an earlier copy\n", ZipEntry::Kind::file, 0755});

    struct Case {
        const char* what;
        std::string archive;
        std::function<void(WayloftUpdateRelease&)> change;
        std::string expected;
        // Two downloads, the feed and the archive, unless a case is refused before the archive is
        // fetched.
        std::size_t downloads = 2;
    };
    // Each case breaks one check in order along the install. Incompatibility stops after the feed.
    // Signature and length fail on the downloaded bytes. Root count and symlinks fail on the
    // archive's layout, even for a link two folders deep inside a hidden folder. Source release
    // and capabilities are compared with the payload's payload.json. Extraction errors and
    // checksum mismatches come last.
    const Case cases[] = {
        {"incompatible", goodZip, [](auto& r) { r.minimumMacOS = "15"; },
         "Incompatible Corvane runtime: Wayloft 0.9.0 requires newer Corvane capabilities or macOS", 1},
        {"signed by another key", goodZip,
         [&](auto& r) { r.edSignature = wayloft::testing::testSignature(goodZip, wayloft::testing::kOtherUpdateSeedHex); },
         "The Wayloft update signature is not valid for the downloaded artifact."},
        {"longer than its length", goodZip, [](auto& r) { r.length -= 1; },
         "Wayloft update length mismatch (expected " + std::to_string(goodZip.size() - 1) + ", got " +
             std::to_string(goodZip.size()) + ")."},
        {"two payload roots", with(entriesOf(folder, "second")), nullptr,
         "Wayloft update archive must contain exactly one payload root"},
        {"link in a hidden folder",
         with({{"wayloft-0.9.0/.cache/", "", ZipEntry::Kind::directory},
               {"wayloft-0.9.0/.cache/deep/", "", ZipEntry::Kind::directory},
               {"wayloft-0.9.0/.cache/deep/escape", "/etc/passwd", ZipEntry::Kind::symlink, 0777}}),
         nullptr, "Wayloft update archive contains a symbolic link: escape"},
        {"other source release", goodZip, [](auto& r) { r.sourceRelease = "v0.9.0-other"; },
         "Signed Wayloft update metadata does not match payload.json"},
        {"other capabilities", goodZip, [](auto& r) { r.minimumCorvaneCapabilities["route_control"] = 1; },
         "Signed Wayloft update metadata does not match payload.json"},
        // unzip's own message begins with the archive's name in brackets.
        {"truncated zip", truncated, nullptr, "Wayloft update extraction failed: ["},
        {"not a zip", "this is not a zip archive", nullptr, "Wayloft update extraction failed: ["},
        // The first copy stays ("-n"), and it is not the file the manifest names.
        {"one entry twice", makeZip(twice), nullptr, "Payload checksum mismatch: bin/wlft"},
    };
    // One snapshot for all cases, so a case that leaves anything behind also fails every case
    // after it.
    const auto before = picture(paths);
    for (const auto& c : cases) {
        downloader->urls.clear();
        // Cases whose archive differs from goodZip, such as the truncated zip, are re-signed with
        // the test key. Their failure then comes from extraction, not the signature. goodZip cases
        // keep their signature, so the other-key case still fails.
        publish(c.archive, "0.9.0", [&](WayloftUpdateRelease& r) {
            if (c.change) c.change(r);
            // Re-signed after the change of bytes, unless the case is about the signature.
            if (c.archive != goodZip && r.length == static_cast<std::int64_t>(c.archive.size()))
                r.edSignature = wayloft::testing::testSignature(c.archive);
        });
        const std::string got = failure([&] { manager().install(false); });
        // Only the start is compared, since unzip's wording follows the bracketed archive name.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
        EXPECT_EQ(downloader->urls.size(), c.downloads) << c.what;
        EXPECT_EQ(picture(paths), before) << c.what;
        EXPECT_TRUE(workDirectoriesIn(temporary).empty()) << c.what;
    }
}

// Two names point outside the extraction folder: one climbs with "..", one is absolute.
TEST_F(UpdateInstallTest, NamesOutsideTheArchiveStayInside) {
    WayloftDistributionManager(paths).install(payload("0.8.4"), false);
    auto entries = entriesOf(payload("0.9.0"), "wayloft-0.9.0");
    entries.push_back({"../../escape-up.txt", "up"});
    entries.push_back({"/escape-absolute.txt", "absolute"});
    publish(makeZip(entries), "0.9.0");
    const auto before = picture(paths);
    // unzip strips both and warns about the absolute one with status 1.
    const std::string got = failure([&] { manager().install(false); });
    EXPECT_TRUE(got.starts_with("Wayloft update extraction failed: ")) << got;
    EXPECT_EQ(picture(paths), before);
    // Neither name may land in the work folder, at the filesystem root or in the home folder.
    EXPECT_FALSE(std::filesystem::exists(temporary / "escape-up.txt"));
    EXPECT_FALSE(std::filesystem::exists("/escape-absolute.txt"));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "escape-up.txt"));
    EXPECT_TRUE(workDirectoriesIn(temporary).empty());
}

}  // namespace
