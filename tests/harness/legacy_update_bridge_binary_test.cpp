// A legacy update bridge payload installed over an ordinary one, started through the user
// shim: a wlft built with the test key and a file:// stable feed of its own.
#include "distribution_fixture.hpp"
#include "fake_corvane.hpp"
#include "update_fixture.hpp"

#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace wayloft;
using corvane::testing::ProcessResult;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using wayloft::testing::writeFile;

// The program each ordinary payload holds: it names its version, its arguments and one
// variable of the environment it was given.
std::string reporter(const std::string& version) {
    return "#!/bin/sh\nprintf '%s\\n' \"ran " + version + "\" \"$@\" \"probe=$BRIDGE_PROBE\"\n";
}

class BridgeHome {
public:
    explicit BridgeHome(const fs::path& root)
        : root_(root), paths_(root / "wayloft"), corvane_(root / "corvane") {
        fs::create_directories(temporary());
    }

    const WayloftPaths& paths() const { return paths_; }
    fs::path temporary() const { return root_ / "tmp"; }

    ProcessResult wlft(const fs::path& program, const std::vector<std::string>& arguments) const {
        return runProcess(program, arguments,
                          {.environment = {{"PATH", "/usr/bin:/bin"},
                                           {"WLFT_HOME", paths_.home().string()},
                                           {"WLFT_CORVANE_PATH", corvane_.path().string()},
                                           {"TMPDIR", temporary().string()},
                                           {"BRIDGE_PROBE", "kept"}},
                           .workingDirectory = root_});
    }
    ProcessResult shim(const std::vector<std::string>& arguments) const {
        return wlft(paths_.userExecutable(), arguments);
    }

    // An ordinary payload of `version` whose program reports how it was started.
    fs::path payload(const std::string& version) const {
        const fs::path folder = root_ / ("payload-" + version);
        writeFile(folder / "bin/wlft", reporter(version), 0755);
        auto made = wlft(WLFT_BINARY, {"distribution", "make-manifest", "--payload", folder.string(),
                                       "--source-release", "v" + version});
        EXPECT_EQ(made.status, 0) << made.err;
        if (version != "0.8.4")
            wayloft::testing::editManifest(folder, [&](auto& m) { m.payloadVersion = m.wayloftVersion = version; });
        return folder;
    }

    // The bridge: the keyed build of wlft itself, wrapped as a bridge payload and installed.
    void installBridge() const {
        const fs::path folder = root_ / "bridge";
        fs::create_directories(folder / "bin");
        fs::copy_file(WLFT_UPDATE_BRIDGE_BINARY, folder / "bin/wlft");
        auto made = wlft(WLFT_BINARY, {"distribution", "make-manifest", "--legacy-update-bridge", "--payload",
                                       folder.string(), "--source-release", "bridge"});
        ASSERT_EQ(made.status, 0) << made.err;
        install(folder);
    }
    void install(const fs::path& payload) const {
        auto installed = wlft(WLFT_BINARY, {"distribution", "install", "--payload", payload.string()});
        ASSERT_EQ(installed.status, 0) << installed.err;
    }

    // Zips and signs a payload as a release and announces it in the bridge build's feed.
    void publish(const std::string& version) const {
        const fs::path archive = root_ / ("wayloft-" + version + ".zip");
        writeRaw(archive, wayloft::testing::makeZip(
                              wayloft::testing::entriesOf(payload(version), "wayloft-" + version)));
        writeRaw(WLFT_TEST_BRIDGE_FEED,
                 wayloft::testing::feedText(wayloft::testing::signedRelease(readAll(archive), version,
                                                                            wayloft::testing::fileURL(archive))));
    }

    std::optional<std::string> currentVersion() const {
        auto status = wlft(WLFT_BINARY, {"distribution", "status", "--json"});
        return decodeDistributionStatus(status.out).currentVersion;
    }

private:
    fs::path root_;
    WayloftPaths paths_;
    wayloft::testing::FakeCorvane corvane_;
};

// The bridge build's feed is one file for the whole build, so the cases run in turn here.
TEST(LegacyUpdateBridgeBinaryTest, MigratesOrFallsBackThroughTheUserShim) {
    TempHome temp;
    const fs::path feed = WLFT_TEST_BRIDGE_FEED;
    fs::create_directories(feed.parent_path());
    fs::remove(feed);
    struct RemoveFeed {
        fs::path feed;
        ~RemoveFeed() { fs::remove(feed); }
    } removeFeed{feed};

    BridgeHome home(temp.root() / "over-084");
    home.install(home.payload("0.8.4"));
    home.installBridge();
    ASSERT_EQ(home.currentVersion(), "0.8.2");

    {
        SCOPED_TRACE("the version words answer without reading the feed");
        // A reader of this feed would wait for a writer that never comes.
        ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
        for (const char* word : {"--version", "version"}) {
            auto result = home.shim({word});
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, "wlft 0.8.2\n");
            EXPECT_EQ(result.err, "");
        }
        fs::remove(feed);
    }
    {
        SCOPED_TRACE("the management and help words run in the bridge itself");
        auto result = home.shim({"distribution", "status"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with("Wayloft: managed 0.8.2 \u00B7 integrity verified\n")) << result.out;
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"session", "status"}, {"capabilities"}, {"help", "update"}, {"--help"}, {"-h"}}) {
            result = home.shim(words);
            EXPECT_EQ(result.status, 0) << words[0] << ": " << result.err;
            EXPECT_EQ(result.err, "") << words[0];
            EXPECT_FALSE(result.out.starts_with("ran ")) << words[0];
        }
        // The bridge's own update reports the missing feed as a command error.
        result = home.shim({"update", "--check"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("wlft: ")) << result.err;
        EXPECT_EQ(result.err.find("migration"), std::string::npos) << result.err;
    }
    {
        SCOPED_TRACE("an unreadable feed falls back to the verified 0.8.4");
        auto result = home.shim({"orient", "quick"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "ran 0.8.4\norient\nquick\nprobe=kept\n");
        EXPECT_TRUE(result.err.starts_with("Wayloft migration pending: ")) << result.err;
        EXPECT_TRUE(result.err.ends_with(". Using the verified previous installation.\n")) << result.err;
        EXPECT_EQ(result.err.find("wlft: "), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(home.currentVersion(), "0.8.2");
        // Only the two bare version forms are answered by the bridge.
        result = home.shim({"--version", "--json"});
        EXPECT_EQ(result.out, "ran 0.8.4\n--version\n--json\nprobe=kept\n");
    }
    {
        SCOPED_TRACE("a feed offering 0.9.0 migrates and hands over to it");
        home.publish("0.9.0");
        auto result = home.shim({"orient", "quick", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "ran 0.9.0\norient\nquick\n--json\nprobe=kept\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(home.currentVersion(), "0.9.0");
        EXPECT_TRUE(wayloft::testing::workDirectoriesIn(home.temporary()).empty());
        // The next start runs the new release itself.
        EXPECT_EQ(home.shim({"--version"}).out, "ran 0.9.0\n--version\nprobe=kept\n");
    }
    {
        SCOPED_TRACE("nothing newer and no previous installation");
        BridgeHome alone(temp.root() / "alone");
        alone.installBridge();
        alone.publish("0.8.2");
        auto result = alone.shim({"orient", "quick"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "wlft: The migration feed did not activate a verified coding release\n");
        EXPECT_EQ(alone.currentVersion(), "0.8.2");
    }
}

}  // namespace
