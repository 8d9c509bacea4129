/*
 * Tests the runtime manager's install and remove against a local fake HTTP upstream inside a
 * temporary home. The fixture builds a manager whose pinned release maps the current architecture
 * to an archive URL on that server and a digest, usually the archive's own SHA-256 so verification
 * passes. Each test queues replies, calls install or remove, then checks the returned manifest,
 * the files under the root, the requests the server saw, and that no ".opencode-" staging entries
 * remain beside the root. FailingFileManager is passed into install to make activation fail in
 * ways real files cannot.
 */
#include "core/agent_runtime/agent_runtime_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "core/format/digest.hpp"
#include "core/platform/files.hpp"
#include "support/engine_archive.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;

// A file manager whose moves onto one path fail, or that sees no executable at one path.
class FailingFileManager : public RuntimeFileManager {
public:
    // Destination whose move throws an injected EIO FileError; moves to any other path go to the
    // base manager unchanged.
    fs::path failMoveTo;
    // Path reported as not executable even when it is; every other path defers to the base check.
    fs::path hideExecutable;

    // The comparison comes first, so the hidden path gives false without the base manager looking
    // at the file.
    bool isExecutableFile(const fs::path& path) const override {
        return path != hideExecutable && RuntimeFileManager::isExecutableFile(path);
    }
    void moveItem(const fs::path& from, const fs::path& to) const override {
        // Throws before the base move runs, so nothing is renamed; the message text reappears at
        // the end of the activation error that the tests compare.
        if (to == failMoveTo) throw files::FileError("Injected rename failure.", EIO);
        RuntimeFileManager::moveItem(from, to);
    }
};

// Takes the status as given, so one helper serves both the 200 archive replies and the 404/500
// failure cases.
FakeReply archiveReply(int status, const std::string& bytes) {
    return FakeReply::text(status, bytes, "application/octet-stream");
}

class AgentRuntimeInstallTest : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::FakeUpstream server;
    fs::path corvaneHome = home.root() / "home" / ".corvane";

    // Pins the archive's own digest, so the downloaded bytes pass the integrity check.
    AgentRuntimeManager managerFor(const std::string& archive, const std::string& path = "/engine.tgz") {
        return managerWithDigest(sha256Hex(archive), path);
    }
    // The release has version 1.18.4 and a single archive, keyed by the current architecture; a
    // manager switched to another architecture finds no archive at all.
    AgentRuntimeManager managerWithDigest(const std::string& digest, const std::string& path = "/engine.tgz") {
        // The server picks its port at run time, so the URL is built from server.port() rather
        // than a fixed number.
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
        return {ManagedAgentRuntimeLayout::standard(home.root() / "home"),
                {"1.18.4", {{AgentRuntimeManager::currentArchitecture(), {url, digest}}}},
                AgentRuntimeManager::currentArchitecture()};
    }

    // Everything an install may leave beside the root.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // With no home directory yet there can be nothing left behind.
        if (!fs::exists(corvaneHome)) return names;
        for (const auto& entry : fs::directory_iterator(corvaneHome)) {
            const std::string name = entry.path().filename().string();
            // rfind with start position 0 only matches at the very beginning, so this is a prefix
            // test on the entry name.
            if (name.rfind(".opencode-", 0) == 0) names.push_back(name);
        }
        return names;
    }

    // Path -> bytes of every file under the root.
    std::map<std::string, std::string> snapshot(const fs::path& root) const {
        // An ordered map keyed by relative path, so two snapshots compare equal whatever order the
        // directory iterator returns.
        std::map<std::string, std::string> files;
        // A missing root gives an empty map, so "no runtime before, none after" also compares
        // equal.
        if (!fs::exists(root)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = testing::readAll(entry.path());
        return files;
    }

    // An earlier runtime of another version: stale, so an install replaces it.
    void installStaleRuntime(const AgentRuntimeManager& manager) {
        // A working executable whose bytes differ from the packaged one, so a later replacement is
        // visible in the file's contents.
        testing::writeRaw(manager.layout.engineExecutable(), "#!/bin/sh\necho old\n");
        ::chmod(manager.layout.engineExecutable().c_str(), 0755);
        // Same schema and shape as a real manifest, and its executable digest matches the script
        // just written; only the version differs from the pin, which makes status judge it stale
        // rather than corrupt.
        AgentRuntimeManifest old{2, "opencode", "1.17.0", manager.architecture, std::string(64, '0'),
                                 sha256Hex("#!/bin/sh\necho old\n"), *dates::parseIso8601("2026-01-01T00:00:00Z")};
        testing::writeRaw(manager.manifestURL(), old.encoded());
    }
};

TEST_F(AgentRuntimeInstallTest, FreshInstallWritesTheRuntimeAndASecondOneChangesNothing) {
    const std::string archive = testing::makeEnginePackage();
    server.enqueue(archiveReply(200, archive));
    const auto manager = managerFor(archive);

    // The manifest keeps whole seconds, so the start time is floored too; otherwise an install
    // within the same second could look earlier than it.
    const auto before = std::chrono::floor<std::chrono::seconds>(dates::now());
    const auto manifest = manager.install();
    EXPECT_EQ(manifest.schema, 2);
    EXPECT_EQ(manifest.engine, "opencode");
    EXPECT_EQ(manifest.engineVersion, "1.18.4");
    EXPECT_EQ(manifest.architecture, AgentRuntimeManager::currentArchitecture());
    EXPECT_EQ(manifest.archiveSHA256, sha256Hex(archive));
    // The digest of the script makeEnginePackage places as the engine when given no argument.
    EXPECT_EQ(manifest.executableSHA256, sha256Hex("#!/bin/sh\necho engine\n"));
    EXPECT_GE(manifest.installedAt, before);
    // installedAt equals its own floor, so it carries no fractional seconds.
    EXPECT_EQ(manifest.installedAt, std::chrono::floor<std::chrono::seconds>(manifest.installedAt));

    const auto root = manager.layout.root;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The root holds exactly the manifest and the executable; no archive or extraction directory
    // remains inside it.
    EXPECT_EQ(names, (std::vector<std::string>{"corvane-runtime.json", "opencode"}));
    // The manifest must be 0600 and the root 0700.
    EXPECT_EQ(fs::status(manager.manifestURL()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(testing::readAll(manager.manifestURL()), manifest.encoded());
    EXPECT_EQ(manager.status(), AgentRuntimeStatus::ready(manifest));
    EXPECT_TRUE(leftovers().empty());
    // ASSERT ends the test before the index below when the count is not one.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/engine.tgz");

    // Ready already: no request, the earlier manifest with its date.
    EXPECT_EQ(manager.install(), manifest);
    // Still one request, so the second install returned the stored manifest without downloading.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AgentRuntimeInstallTest, FailuresLeaveNothingBehindAndTheEarlierRuntimeAsItWas) {
    const std::string good = testing::makeEnginePackage();
    // Executables only at package/opencode and at package/bin/tools/opencode, neither of them
    // directly inside package/bin.
    const std::string misplaced = testing::makeTarball({{"package/opencode", "#!/bin/sh\n", 0755},
                                                        {"package/bin/tools/opencode", "#!/bin/sh\n", 0755}});
    // The first half of a valid tarball plus 64 junk bytes; it is pinned to its own digest, so it
    // passes the digest check and fails only at extraction.
    const std::string damaged = good.substr(0, good.size() / 2) + std::string(64, 'x');
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string pinnedDigest;
        std::string message;  // exact, or the start of it when it ends with "..."
    };
    const Case cases[] = {
        {"404", 404, "no such package", sha256Hex(good),
         "Could not download OpenCode: The server did not return HTTP 200."},
        {"500", 500, "", sha256Hex(good), "Could not download OpenCode: The server did not return HTTP 200."},
        {"wrong digest", 200, good, std::string(64, 'e'),
         "OpenCode archive integrity mismatch (expected " + std::string(64, 'e') + ", got " + sha256Hex(good) + ")."},
        {"no engine at package/bin", 200, misplaced, sha256Hex(misplaced),
         "The managed OpenCode runtime is incomplete: The archive contains no OpenCode executable."},
        {"damaged tarball", 200, damaged, sha256Hex(damaged), "Could not extract OpenCode: ..."},
    };
    // Every case runs twice: once on an empty home and once over a stale runtime that must survive
    // the failure untouched.
    for (const bool withEarlierRuntime : {false, true}) {
        for (const auto& testCase : cases) {
            const auto manager = managerWithDigest(testCase.pinnedDigest);
            // Clears whatever the previous iteration left, so each case starts from a known root.
            fs::remove_all(manager.layout.root);
            if (withEarlierRuntime) installStaleRuntime(manager);
            // Taken before the install; after the failure the root must match it byte for byte.
            const auto earlier = snapshot(manager.layout.root);
            server.enqueue(archiveReply(testCase.status, testCase.body));
            try {
                manager.install();
                ADD_FAILURE() << testCase.name << ": install succeeded";
            } catch (const AgentRuntimeManagerError& error) {
                const std::string message = error.what();
                // The extraction error ends in the tool's own output, which varies by platform, so
                // only the prefix is compared and some text must follow it.
                if (testCase.message.ends_with("...")) {
                    const std::string start = testCase.message.substr(0, testCase.message.size() - 3);
                    EXPECT_TRUE(message.starts_with(start)) << testCase.name << ": " << message;
                    EXPECT_GT(message.size(), start.size()) << testCase.name << ": the tool's output is missing";
                } else {
                    EXPECT_EQ(message, testCase.message) << testCase.name;
                }
            }
            EXPECT_TRUE(leftovers().empty()) << testCase.name;
            EXPECT_EQ(snapshot(manager.layout.root), earlier) << testCase.name;
            // A root exists afterwards only if it existed before, so a failed fresh install
            // creates none.
            EXPECT_EQ(fs::exists(manager.layout.root), withEarlierRuntime) << testCase.name;
        }
    }
}

TEST_F(AgentRuntimeInstallTest, RedirectsAreFollowedToTheArchive) {
    const std::string archive = testing::makeEnginePackage();
    // The fallback answers every request in place of the queue: the original path gets a 302 with
    // a relative Location.
    server.setFallback([&](const testing::RecordedRequest& request) {
        if (request.target == "/engine.tgz") {
            FakeReply reply = FakeReply::text(302, "");
            reply.headers.push_back({"Location", "/mirror/engine.tgz"});
            return reply;
        }
        // Any other target gets a 404, so following the wrong location fails the install.
        return archiveReply(request.target == "/mirror/engine.tgz" ? 200 : 404, archive);
    });
    const auto manager = managerFor(archive);
    EXPECT_EQ(manager.install().archiveSHA256, sha256Hex(archive));
    const auto requests = server.requests();
    // Exactly two requests: the original one and the redirected one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/mirror/engine.tgz");
}

TEST_F(AgentRuntimeInstallTest, StallingServerHitsTheIdleTimeOut) {
    // The server accepts the connection but never answers.
    server.enqueue(FakeReply::silent());
    // The digest is never compared, because the download fails before any bytes arrive.
    auto manager = managerWithDigest(std::string(64, 'a'));
    // Shortened to one second so the stall ends quickly.
    manager.downloadIdleTimeout = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    try {
        manager.install();
        ADD_FAILURE() << "install succeeded";
    } catch (const AgentRuntimeManagerError& error) {
        EXPECT_EQ(error.kind(), AgentRuntimeManagerError::Kind::downloadFailed) << error.what();
    }
    // The 20-second bound leaves margin for slow machines while still showing that the shortened
    // limit, not something longer, ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AgentRuntimeInstallTest, CorruptRootIsReplacedAndItsBackupRemoved) {
    const std::string archive = testing::makeEnginePackage("new");
    const auto manager = managerFor(archive);
    installStaleRuntime(manager);
    // Without a manifest, status calls the root corrupt, so install must move it aside and replace
    // it.
    fs::remove(manager.manifestURL());  // now corrupt
    server.enqueue(archiveReply(200, archive));
    const auto manifest = manager.install();
    EXPECT_EQ(manager.status(), AgentRuntimeStatus::ready(manifest));
    // The new package's script is the one now in place.
    EXPECT_EQ(testing::readAll(manager.layout.engineExecutable()), "#!/bin/sh\necho new\n");
    // Nothing beside the root, so the backup of the corrupt root was deleted after activation.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AgentRuntimeInstallTest, FailedActivationRestoresTheOldRootOrChainsTheCheck) {
    const std::string archive = testing::makeEnginePackage("new");
    const auto manager = managerFor(archive);

    // The rename onto the root fails after the old root became the backup.
    installStaleRuntime(manager);
    const auto earlier = snapshot(manager.layout.root);
    FailingFileManager failingMove;
    // Only the final rename onto the root fails, after the old root has already been moved aside
    // as the backup; install must move the backup back.
    failingMove.failMoveTo = manager.layout.root;
    server.enqueue(archiveReply(200, archive));
    try {
        manager.install(failingMove);
        ADD_FAILURE() << "install succeeded";
    } catch (const AgentRuntimeManagerError& error) {
        EXPECT_EQ(error.kind(), AgentRuntimeManagerError::Kind::atomicInstallFailed);
        // The activation prefix followed by the injected FileError text.
        EXPECT_STREQ(error.what(), "Could not activate OpenCode: Injected rename failure.");
    }
    // The old root is back, byte for byte.
    EXPECT_EQ(snapshot(manager.layout.root), earlier);
    EXPECT_TRUE(leftovers().empty());

    // No earlier runtime and the activated check fails: the new root stays for status to judge.
    fs::remove_all(manager.layout.root);
    FailingFileManager hiddenEngine;
    // The check after activation sees no executable, although the file is really there.
    hiddenEngine.hideExecutable = manager.layout.engineExecutable();
    server.enqueue(archiveReply(200, archive));
    try {
        manager.install(hiddenEngine);
        ADD_FAILURE() << "install succeeded";
    } catch (const AgentRuntimeManagerError& error) {
        EXPECT_STREQ(error.what(), "Could not activate OpenCode: The managed OpenCode runtime is incomplete: "
                                   "Activated verification failed.");
    }
    // status uses the real file manager, which sees the executable, so the kept root is judged
    // ready.
    EXPECT_TRUE(manager.status().isReady());
    EXPECT_TRUE(leftovers().empty());
}

// A link at the root whose target is gone is still something at the root: removal deletes it
// and an install moves it aside rather than renaming the new root onto it.
TEST_F(AgentRuntimeInstallTest, ADanglingLinkAtTheRootIsRemovedAndInstalledOver) {
    const std::string archive = testing::makeEnginePackage();
    const auto manager = managerFor(archive);
    // The symlink needs its parent directory to exist.
    fs::create_directories(manager.layout.root.parent_path());
    // A link to a target that does not exist, so fs::exists on the root reports false even though
    // the link is there.
    fs::create_directory_symlink(home.root() / "gone", manager.layout.root);
    manager.remove();
    // symlink_status looks at the link itself, so this shows the link was deleted rather than
    // merely still dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manager.layout.root)));

    fs::create_directory_symlink(home.root() / "gone", manager.layout.root);
    server.enqueue(archiveReply(200, archive));
    const auto manifest = manager.install();
    // The root is now a real directory, not the link.
    EXPECT_FALSE(fs::is_symlink(manager.layout.root));
    EXPECT_EQ(manager.status(), AgentRuntimeStatus::ready(manifest));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AgentRuntimeInstallTest, UnsupportedArchitectureAndRemove) {
    auto manager = managerWithDigest(std::string(64, 'a'));
    // The pinned release has no archive for this architecture.
    manager.architecture = "riscv64";
    try {
        manager.install();
        ADD_FAILURE() << "install succeeded";
    } catch (const AgentRuntimeManagerError& error) {
        EXPECT_STREQ(error.what(), "No managed OpenCode runtime is available for architecture riscv64.");
    }
    // Rejected before any request reaches the server.
    EXPECT_TRUE(server.requests().empty());

    // Removal of a missing root succeeds; removal never touches the profile.
    EXPECT_NO_THROW(manager.remove());
    // A file in the config directory, which remove must leave alone.
    testing::writeRaw(manager.layout.configDirectory / "attribution.mjs", "plugin");
    installStaleRuntime(manager);
    manager.remove();
    // The root is gone while the config file keeps its contents.
    EXPECT_FALSE(fs::exists(manager.layout.root));
    EXPECT_EQ(testing::readAll(manager.layout.configDirectory / "attribution.mjs"), "plugin");
}

}  // namespace
}  // namespace corvane
