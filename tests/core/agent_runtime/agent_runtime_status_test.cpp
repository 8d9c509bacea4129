/*
 * Drives status() through a table of on-disk states in a temporary home. Each case writes a
 * manifest from a JSON object plus the executable, then changes one thing before asking for the
 * verdict. The manager is pinned to x86_64 with a URL that no test fetches. The rules seen here:
 * an unreadable manifest or a changed executable is corrupt, a manifest that does not decode or
 * does not match the pin is stale, and only an intact match is ready.
 */
#include "core/agent_runtime/agent_runtime_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json/object.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The executable's bytes; the manifest records their digest.
const std::string engineBytes = "#!/bin/sh\necho engine\n";
// The release digest that the manifest's archiveSHA256 must equal exactly.
const std::string archiveDigest = sha256Hex("archive");

constexpr const char* unreadable = "Runtime manifest is missing or unreadable.";
// The reason given when the manifest cannot be decoded, worded as an instruction rather than a
// description.
constexpr const char* undecodable = "Install the OpenCode runtime for Corvane Agent.";
constexpr const char* mismatch = "Installed runtime does not match the pinned OpenCode release.";
constexpr const char* changed = "Managed OpenCode executable is missing or its hash changed.";

// A manifest that matches the pinned release and engineBytes, so unchanged it is judged ready.
boost::json::object manifestObject() {
    return {{"schema", 2},
            {"engine", "opencode"},
            {"engineVersion", "1.18.4"},
            {"architecture", "x86_64"},
            {"archiveSHA256", archiveDigest},
            {"executableSHA256", sha256Hex(engineBytes)},
            {"installedAt", "2026-03-01T09:30:00Z"}};
}

class AgentRuntimeStatusTableTest : public ::testing::Test {
protected:
    testing::TempHome home;
    AgentRuntimeManager manager{ManagedAgentRuntimeLayout::standard(home.root() / "home"),
                                {"1.18.4", {{"x86_64", {"http://127.0.0.1:9/engine.tgz", archiveDigest}}}},
                                "x86_64"};

    // Writes the executable with mode 0755 and the manifest as pretty, sorted JSON, the same form
    // an install writes.
    void installFiles(const boost::json::object& manifest) {
        testing::writeRaw(manager.layout.engineExecutable(), engineBytes);
        ::chmod(manager.layout.engineExecutable().c_str(), 0755);
        testing::writeRaw(manager.manifestURL(), json::write(manifest, {.pretty = true, .sortedKeys = true}));
    }
    // Dereferences the decode result, so it is only called for objects that are expected to
    // decode.
    AgentRuntimeManifest decoded(const boost::json::object& manifest) {
        return *AgentRuntimeManifest::decode(json::write(manifest));
    }
};

TEST_F(AgentRuntimeStatusTableTest, EachRuleGivesItsVerdict) {
    struct Case {
        const char* name;
        // Edits the JSON before it is written.
        std::function<void(boost::json::object&)> changeManifest;
        // Alters the files on disk after they are written.
        std::function<void()> changeFiles;
        AgentRuntimeStatus::Kind kind;
        const char* reason;
        // Whether the status must carry the decoded manifest.
        bool withManifest;
    };
    using Kind = AgentRuntimeStatus::Kind;
    const auto none = [](boost::json::object&) {};
    const auto nothing = [] {};
    // Stale or corrupt verdicts for a manifest that could not be read or decoded carry no
    // manifest; mismatches and executable changes carry the decoded one.
    const Case cases[] = {
        {"intact", none, nothing, Kind::ready, "", true},
        {"extra key", [](auto& m) { m["note"] = "x"; }, nothing, Kind::ready, "", true},
        {"no manifest", none, [&] { fs::remove(manager.manifestURL()); }, Kind::corrupt, unreadable, false},
        {"manifest is a folder", none,
         [&] {
             fs::remove(manager.manifestURL());
             fs::create_directory(manager.manifestURL());
         },
         Kind::corrupt, unreadable, false},
        {"manifest is a FIFO", none,
         [&] {
             fs::remove(manager.manifestURL());
             // A failing ASSERT here only returns from the lambda, though the failure is still
             // recorded; the case finishes only if status does not block opening the FIFO.
             ASSERT_EQ(::mkfifo(manager.manifestURL().c_str(), 0600), 0);
         },
         Kind::corrupt, unreadable, false},
        {"fractional date", [](auto& m) { m["installedAt"] = "2026-03-01T09:30:00.5Z"; }, nothing, Kind::stale,
         undecodable, false},
        {"string schema", [](auto& m) { m["schema"] = "2"; }, nothing, Kind::stale, undecodable, false},
        {"missing key", [](auto& m) { m.erase("executableSHA256"); }, nothing, Kind::stale, undecodable, false},
        {"damaged", none, [&] { testing::writeRaw(manager.manifestURL(), "{\"schema\":2,"); }, Kind::stale,
         undecodable, false},
        {"huge", none,
         [&] { testing::writeRaw(manager.manifestURL(), "[" + std::string(2 * 1024 * 1024, ' ') + "]"); },
         Kind::stale, undecodable, false},
        {"other architecture", [](auto& m) { m["architecture"] = "arm64"; }, nothing, Kind::stale, mismatch, true},
        {"upper-case archive digest",
         [](auto& m) {
             std::string upper = archiveDigest;
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // Comparing a digest that differs only in letter case gives a mismatch, so the
             // comparison is case-sensitive.
             m["archiveSHA256"] = upper;
         },
         nothing, Kind::stale, mismatch, true},
        {"other version", [](auto& m) { m["engineVersion"] = "1.18.3"; }, nothing, Kind::stale, mismatch, true},
        {"other schema", [](auto& m) { m["schema"] = 3; }, nothing, Kind::stale, mismatch, true},
        {"other engine", [](auto& m) { m["engine"] = "OpenCode"; }, nothing, Kind::stale, mismatch, true},
        {"changed byte", none, [&] { testing::writeRaw(manager.layout.engineExecutable(), "#!/bin/sh\necho Engine\n"); },
         Kind::corrupt, changed, true},
        {"lost execute bit", none, [&] { ::chmod(manager.layout.engineExecutable().c_str(), 0644); }, Kind::corrupt,
         changed, true},
        {"engine missing", none, [&] { fs::remove(manager.layout.engineExecutable()); }, Kind::corrupt, changed,
         true},
    };
    for (const auto& testCase : cases) {
        // A fresh root for each case, so no earlier case's files remain.
        fs::remove_all(manager.layout.root);
        auto manifest = manifestObject();
        testCase.changeManifest(manifest);
        installFiles(manifest);
        testCase.changeFiles();
        const auto status = manager.status();
        EXPECT_EQ(status.kind, testCase.kind) << testCase.name;
        EXPECT_EQ(status.reason, testCase.reason) << testCase.name;
        ASSERT_EQ(status.manifest.has_value(), testCase.withManifest) << testCase.name;
        // Compared against the decoding of the very object that was written, extra keys included.
        if (testCase.withManifest) EXPECT_EQ(*status.manifest, decoded(manifest)) << testCase.name;
    }
}

TEST_F(AgentRuntimeStatusTableTest, NoRootIsNotInstalledAndAnArchitectureWithoutArchiveIsStale) {
    // Before anything is written there is no root at all.
    EXPECT_EQ(manager.status(), AgentRuntimeStatus::notInstalled());

    installFiles(manifestObject());
    // The copy shares the layout, so both managers read the same files.
    auto elsewhere = manager;
    elsewhere.architecture = "arm64";
    auto manifest = manifestObject();
    manifest["architecture"] = "arm64";
    installFiles(manifest);
    // The manifest matches the copy's arm64 architecture, but the release has no arm64 archive, so
    // it is still a mismatch.
    EXPECT_EQ(elsewhere.status(), AgentRuntimeStatus::stale(mismatch, decoded(manifest)));

    // A root reached through a link counts; a dangling link does not.
    fs::rename(manager.layout.root, home.root() / "moved");
    // The real directory now sits elsewhere and the root is a link to it.
    fs::create_directory_symlink(home.root() / "moved", manager.layout.root);
    // Still stale: the manifest says arm64 while this manager expects x86_64.
    EXPECT_EQ(manager.status().kind, AgentRuntimeStatus::Kind::stale);
    fs::remove_all(home.root() / "moved");
    // With the target gone the link dangles and counts as no root.
    EXPECT_EQ(manager.status(), AgentRuntimeStatus::notInstalled());
}

}  // namespace
}  // namespace corvane
