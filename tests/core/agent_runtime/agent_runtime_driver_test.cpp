// The managed engine and the launcher links through the test driver, as a launcher would use them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "support/engine_archive.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary home and a local fake HTTP server. The driver executable named by
// CORVANE_AGENT_DRIVER runs as a child process, and its stdout is compared as one JSON line.
class AgentRuntimeDriverTest : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::FakeUpstream server;
    fs::path base = home.root() / "home";

    testing::ProcessResult driver(const std::vector<std::string>& words) {
        return testing::runProcess(CORVANE_AGENT_DRIVER, words);
    }
    // Passes --release with a URL on the fake server and the archive's expected SHA-256, so
    // runtime commands use the test archive instead of the build's own pin.
    std::vector<std::string> withRelease(const std::string& command, const std::string& digest) {
        return {command, "--release", "http://127.0.0.1:" + std::to_string(server.port()) + "/engine.tgz", digest};
    }
};

TEST_F(AgentRuntimeDriverTest, RuntimeCommandsInstallReportAndRemove) {
    const std::string archive = testing::makeEnginePackage();
    const std::string digest = sha256Hex(archive);
    // Before any install the status is not_installed.
    EXPECT_EQ(driver(withRelease("runtime-status", digest)).out, "{\"status\":\"not_installed\"}\n");

    // Replies are queued ahead of the requests; the 404 is used by this first install, which exits
    // 1 and prints an error object.
    server.enqueue(testing::FakeReply::text(404, ""));
    const auto failed = driver(withRelease("runtime-install", digest));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "{\"error\":\"Could not download OpenCode: The server did not return HTTP 200.\"}\n");

    server.enqueue(testing::FakeReply::text(200, archive, "application/octet-stream"));
    const auto installed = driver(withRelease("runtime-install", digest));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    // The install output must equal the compact form of the manifest written under
    // base/.corvane/runtime-opencode, including the archive digest.
    const auto manifest =
        AgentRuntimeManifest::decode(testing::readAll(base / ".corvane" / "runtime-opencode" / "corvane-runtime.json"));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(installed.out, manifest->compactJSON() + "\n");
    EXPECT_EQ(manifest->archiveSHA256, digest);
    EXPECT_EQ(driver(withRelease("runtime-status", digest)).out, "{\"status\":\"ready\"}\n");
    // Against the build's own pin the test archive is another release.
    EXPECT_EQ(driver({"runtime-status"}).out,
              "{\"reason\":\"Installed runtime does not match the pinned OpenCode release.\",\"status\":\"stale\"}\n");

    // runtime-remove prints an empty object and deletes the runtime folder.
    EXPECT_EQ(driver(withRelease("runtime-remove", digest)).out, "{}\n");
    EXPECT_FALSE(fs::exists(base / ".corvane" / "runtime-opencode"));
    // --release without its URL and digest exits 1.
    EXPECT_EQ(driver({"runtime-status", "--release"}).status, 1);
}

TEST_F(AgentRuntimeDriverTest, LinkCommands) {
    const fs::path launcher = base / "app" / "corvane-agent";
    const fs::path cli = base / "app" / "corvane";
    for (const auto& program : {launcher, cli}) {
        testing::writeRaw(program, "#!/bin/sh\n");
        ::chmod(program.c_str(), 0755);
    }
    // links-status takes the expected launcher path; given the cli path, it reports staleTarget
    // with the launcher path the link actually holds.
    EXPECT_EQ(driver({"links-status", launcher.string()}).out, "{\"status\":\"missing\"}\n");
    EXPECT_EQ(driver({"links-install", launcher.string(), cli.string()}).out, "{}\n");
    EXPECT_EQ(driver({"links-status", launcher.string()}).out, "{\"status\":\"ready\"}\n");
    EXPECT_EQ(driver({"links-status", cli.string()}).out,
              "{\"path\":\"" + launcher.string() + "\",\"status\":\"staleTarget\"}\n");
    EXPECT_EQ(driver({"links-remove"}).out, "{}\n");
    // links-remove deletes the cli link too; symlink_status checks the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / ".corvane" / "bin" / "corvane")));
    // A missing source is refused with exit 1 and the manager's message wrapped in an error
    // object.
    const auto refused = driver({"links-install", (base / "missing").string(), cli.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "{\"error\":\"The managed OpenCode runtime is incomplete: Executable source is missing at " +
                               (base / "missing").string() + ".\"}\n");
}

}  // namespace
}  // namespace corvane
