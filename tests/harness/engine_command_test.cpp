// `wlft engine` as users run it, including a build whose archive base is a file:// folder.
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/json_writer.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using corvane::testing::fileMode;
using corvane::testing::namesIn;
using corvane::testing::ProcessOptions;
using corvane::testing::ProcessResult;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

constexpr const char* kPinned = "3101f70e9bd115354c183f11821a5936afd92be0873c2cbb85dd37bcd52a6fd3";
const std::string kUsage = "wlft: Usage: wlft engine install|status|repair|remove [--json]\n";

// Each test gets a fresh temporary home, and every helper runs the real binary as a separate
// process, so a test sees only exit status, standard output and standard error.
class EngineCommandTest : public ::testing::Test {
protected:
    // WLFT_HOME points below the temporary root and WLFT_OPENCODE_PATH is cleared, so an override
    // set in the surrounding environment cannot change what the binary reports.
    EngineCommandTest() {
        home.setEnv("WLFT_HOME", (home.root() / "h").string());
        home.setEnv("WLFT_OPENCODE_PATH", std::nullopt);
    }
    // Runs the ordinary build; options can add environment entries or a timeout, as the override
    // and launch cases below do.
    ProcessResult wlft(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
        return runProcess(WLFT_BINARY, arguments, options);
    }
    ProcessResult registryWlft(const std::vector<std::string>& arguments) {
        return runProcess(WLFT_FILE_REGISTRY_BINARY, arguments, {.timeout = std::chrono::seconds(300)});
    }

    TempHome home;
    // Declared after home, so home is constructed before this path is built from its root; it is
    // the folder that holds the version folders and the "current" link.
    fs::path engines = home.root() / "h/.wayloft/engines/opencode";
};

TEST_F(EngineCommandTest, UsageStatusAndRemoveWithoutAnEngine) {
    // Three rejected command lines: no subcommand, --json placed before the subcommand, and an
    // unknown subcommand. Each must print only the usage text and exit 1.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"engine"}, {"engine", "--json", "status"},
                                                                      {"engine", "frob"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, kUsage);
        EXPECT_EQ(result.out, "");
    }

    // With nothing installed, status still exits 0. The JSON has exactly these three keys in this
    // order, and version is an empty string.
    auto status = wlft({"engine", "status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "{\n  \"developer_override\" : false,\n  \"ready\" : false,\n  \"version\" : \"\"\n}\n");
    EXPECT_EQ(wlft({"engine", "status"}).out, "OpenCode not installed\n");

    // An override names the engine whether or not it exists; an empty one only counts as set.
    ProcessOptions missing;
    // The override path does not exist. The human form still prints it as the engine, and the JSON
    // reports ready true.
    missing.environment["WLFT_OPENCODE_PATH"] = "/nowhere/opencode";
    EXPECT_EQ(wlft({"engine", "status"}, missing).out, "/nowhere/opencode\n");
    auto overridden = boost::json::parse(wlft({"engine", "status", "--json"}, missing).out);
    EXPECT_EQ(overridden.at("ready"), true);
    EXPECT_EQ(overridden.at("developer_override"), true);
    ProcessOptions empty;
    empty.environment["WLFT_OPENCODE_PATH"] = "";
    auto emptied = boost::json::parse(wlft({"engine", "status", "--json"}, empty).out);
    EXPECT_EQ(emptied.at("ready"), false);
    EXPECT_EQ(emptied.at("developer_override"), true);

    // Removing when nothing is installed succeeds. A second run in a row behaves the same way, so
    // remove can be repeated safely.
    for (int i = 0; i < 2; ++i) {
        auto removed = wlft({"engine", "remove"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(removed.out, "OpenCode removed\n");
    }
    // The JSON form of remove carries only ready, which is false afterwards.
    EXPECT_EQ(wlft({"engine", "remove", "--json"}).out, "{\n  \"ready\" : false\n}\n");
}

// One test owns the registry folder of the file:// build.
TEST_F(EngineCommandTest, FileRegistryBuildInstallsThePinnedArchiveOnly) {
    const fs::path registry = WLFT_TEST_ENGINE_REGISTRY;
    // The archive sits at the package name, then a "-" folder, then name-version.tgz. This is the
    // same relative path that kArchivePath names in the manager tests.
    const fs::path published = registry / "opencode-linux-x64/-/opencode-linux-x64-1.18.4.tgz";
    fs::remove_all(registry);

    // Anything but the pinned archive is refused before it is unpacked.
    writeRaw(published, "not the engine");
    auto wrong = registryWlft({"engine", "install"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    // The message names both digests: the expected one must be the pinned value and the other the
    // digest of the published bytes. Standard output stays empty.
    EXPECT_EQ(wrong.err, std::string("wlft: Checksum mismatch (expected ") + kPinned +
                             ", got 4ca196073ec3482fd719cb1e61abcbe6fce148befbb1778b99f61c3f0141a8a8)\n")
        << "the digest of \"not the engine\"";
    // namesIn finds nothing below engines, so the refusal happened before any stage, version
    // folder or link was made.
    EXPECT_EQ(namesIn(engines), std::vector<std::string>{});

    // The real archive has to be fetched beforehand; when it is absent, the rest of this test is
    // skipped rather than failed.
    const fs::path cached = fs::path(WLFT_ENGINE_CACHE) / "opencode-linux-x64-1.18.4.tgz";
    if (!fs::exists(cached))
        GTEST_SKIP() << "the pinned engine archive is not in " << cached << " (scripts/setup fetches it with npm pack)";
    // std::filesystem::copy_file fails by default when the target already exists, so the fake
    // archive must be removed before the real one is copied in.
    fs::remove(published);
    fs::copy_file(cached, published);

    auto installed = registryWlft({"engine", "install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "OpenCode 1.18.4 ready\n");
    // After install, only the version folder and the "current" link remain, and the engine file is
    // owner-only 0700.
    EXPECT_EQ(namesIn(engines), (std::vector<std::string>{"1.18.4", "current"}));
    EXPECT_EQ(fileMode(engines / "1.18.4" / "opencode"), 0700u);
    // The link target is the absolute version folder, because engines is absolute.
    EXPECT_EQ(fs::read_symlink(engines / "current"), engines / "1.18.4");
    auto manifest = boost::json::parse(readAll(engines / "1.18.4" / "manifest.json"));
    EXPECT_EQ(manifest.at("architecture"), "x86_64");
    EXPECT_EQ(manifest.at("product"), "OpenCode");
    EXPECT_EQ(manifest.at("sha256"), kPinned);
    EXPECT_EQ(manifest.at("version"), "1.18.4");
    // Status from the same build now reports ready, with the version read from the manifest.
    EXPECT_EQ(registryWlft({"engine", "status", "--json"}).out,
              "{\n  \"developer_override\" : false,\n  \"ready\" : true,\n  \"version\" : \"1.18.4\"\n}\n");

    // Another file at the published place: refused, the installed engine stays as it was.
    const std::string manifestBefore = readAll(engines / "1.18.4" / "manifest.json");
    // The manifest text is saved next to the refused install so it can be compared byte for byte
    // afterwards.
    fs::remove(published);
    writeRaw(published, "not the engine");
    auto refused = registryWlft({"engine", "install"});
    EXPECT_EQ(refused.status, 1);
    // Only the prefix is compared here; the exact text for these bytes was already checked above.
    EXPECT_TRUE(refused.err.starts_with(std::string("wlft: Checksum mismatch (expected ") + kPinned)) << refused.err;
    EXPECT_EQ(namesIn(engines), (std::vector<std::string>{"1.18.4", "current"}));
    EXPECT_EQ(readAll(engines / "1.18.4" / "manifest.json"), manifestBefore);

    // Two removes both succeed, and after them the whole opencode folder is gone, not merely
    // emptied.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(registryWlft({"engine", "remove"}).out, "OpenCode removed\n");
    EXPECT_FALSE(fs::exists(engines));
}

TEST_F(EngineCommandTest, ATruncatedEngineIsNotReadyAndIsNotLaunched) {
    // An installed engine as an install leaves it, its file recorded in the manifest.
    const fs::path version = engines / "1.18.4";
    // The script's first 22 bytes are "#!/bin/sh\n" and "echo 1.18.4\n". Cut to 100 bytes later,
    // it still runs and prints the version, followed by 78 '#' bytes. Only the recorded size and
    // digest can reveal the damage.
    writeRaw(version / "opencode", "#!/bin/sh\necho 1.18.4\n" + std::string(4096, '#') + "\n");
    ::chmod((version / "opencode").c_str(), 0755);
    // The record is taken from the file exactly as written, so the manifest matches the engine
    // until the file changes.
    const wayloft::EngineManifest manifest{"OpenCode", "1.18.4", "x86_64", kPinned, std::chrono::system_clock::now(),
                                           wayloft::EngineFileRecord::of(version / "opencode")};
    writeRaw(version / "manifest.json", wayloft::writeJSON(manifest.toJSON(), wayloft::kPrintedJSON));
    fs::create_directory_symlink(version, engines / "current");
    // An intact engine is reported through the "current" link, not through the version folder.
    EXPECT_EQ(wlft({"engine", "status"}).out, (engines / "current/opencode").string() + "\n");

    // Truncation changes the file's size and digest, while the manifest and the link stay as they
    // were.
    fs::resize_file(version / "opencode", 100);
    const std::string damaged = "The managed OpenCode engine is damaged. Run `wlft engine repair`.";
    auto status = wlft({"engine", "status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Status still exits 0 and still reports the manifest's version, but ready becomes false.
    EXPECT_EQ(status.out,
              "{\n  \"developer_override\" : false,\n  \"ready\" : false,\n  \"version\" : \"1.18.4\"\n}\n");
    EXPECT_EQ(wlft({"engine", "status"}).out, damaged + "\n");
    // Both "exec hi" and the bare command with no arguments try to launch the engine. Each must
    // refuse with the damaged message and exit 1; the timeout bounds each run.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"exec", "hi"}, {}}) {
        auto launched = wlft(arguments, {.timeout = std::chrono::seconds(30)});
        EXPECT_EQ(launched.status, 1);
        EXPECT_EQ(launched.err, "wlft: " + damaged + "\n");
    }
}

}  // namespace
