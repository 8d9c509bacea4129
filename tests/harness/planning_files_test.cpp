// Planning files, the orientation receipt, the file set and rollback.
#include "harness/core/error.hpp"
#include "harness/core/file_digest.hpp"
#include "harness/core/orientation/governance_manager.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "repository_fixture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using testing::git;
using testing::makeRepository;
namespace fs = std::filesystem;

// The manager's home is `root/h`, so receipts land under `h/.wayloft/orientations/<lowercase
// id>/receipt.json`.
class PlanningFilesTest : public ::testing::Test {
protected:
    TempHome home;
    ProcessRunner runner;
    ResourceBundle bundle = ResourceBundle::find({testing::kSourceBundleParent});
    WayloftGovernanceManager manager{WayloftPaths(home.root() / "h"), runner, &bundle};

    WayloftOrientationReceipt apply(const fs::path& repository, WayloftOrientationMode mode) {
        return manager.apply(repository, mode, std::chrono::system_clock::now());
    }
    fs::path receiptFile(const WayloftOrientationReceipt& receipt) {
        return home.root() / "h/.wayloft/orientations" / receipt.id.lower() / "receipt.json";
    }
};

TEST_F(PlanningFilesTest, TemplatesAreExact) {
    // Every template's size is pinned here. Templates must be in strictly ascending path order,
    // and all end with a newline except `AGENTS.md`, which ends on its final sentence.
    const std::map<std::string_view, std::size_t> sizes{
        {"AGENTS.md", 594},          {"README.md", 142},
        {"docs/DEVLOG-EXPRESS.md", 124}, {"docs/DEVLOG.md", 151},
        {"docs/planning/README.md", 150}, {"docs/bulletins/README.md", 105},
        {"docs/waypoints/README.md", 180}, {"docs/waypoints/templates/entry.md", 138},
        {"docs/waypoints/templates/exit.md", 118}};
    std::string_view previous;
    for (const auto& file : WayloftGovernanceManager::templates) {
        EXPECT_LT(previous, file.path);
        previous = file.path;
        EXPECT_EQ(file.text.size(), sizes.at(file.path)) << file.path;
        EXPECT_EQ(file.text.ends_with('\n'), file.path != "AGENTS.md") << file.path;
    }
    EXPECT_TRUE(WayloftGovernanceManager::templates[0].text.ends_with("must not be hand-edited."));
}

TEST_F(PlanningFilesTest, StandardWritesMissingFilesAndAReceipt) {
    const auto repository = makeRepository(home.root());
    fs::create_directories(repository / "src");
    writeRaw(repository / "docs/DEVLOG.md", "my own log\n");
    fs::create_directories(repository / "README.md");
    fs::create_symlink("gone.md", repository / "docs/DEVLOG-EXPRESS.md");  // dangling: replaced

    const auto now = std::chrono::system_clock::now();
    // Applying from `src` orients the Git root. The existing log and the `README.md` folder are
    // kept, and the dangling link is replaced by a regular file. Seven of the nine paths are
    // created, in sorted order.
    auto receipt = manager.apply(repository / "src", WayloftOrientationMode::standard, now);
    EXPECT_EQ(receipt.repository, repository.string());
    EXPECT_EQ(receipt.mode, WayloftOrientationMode::standard);
    EXPECT_FALSE(receipt.instrumentationState);
    std::vector<std::string> created;
    for (const auto& file : receipt.createdFiles) {
        created.push_back(file.path);
        // Each recorded hash is the SHA-256 of the file as written, which rollback later compares
        // against.
        EXPECT_EQ(file.sha256, sha256Hex(readAll(repository / file.path)));
    }
    EXPECT_EQ(created, (std::vector<std::string>{"AGENTS.md", "docs/DEVLOG-EXPRESS.md", "docs/bulletins/README.md",
                                                 "docs/planning/README.md", "docs/waypoints/README.md",
                                                 "docs/waypoints/templates/entry.md",
                                                 "docs/waypoints/templates/exit.md"}));
    EXPECT_EQ(readAll(repository / "docs/DEVLOG.md"), "my own log\n");
    EXPECT_TRUE(fs::is_directory(repository / "README.md"));
    EXPECT_FALSE(fs::is_symlink(repository / "docs/DEVLOG-EXPRESS.md"));
    EXPECT_EQ(readAll(repository / "AGENTS.md"), WayloftGovernanceManager::templates[0].text);

    const auto file = receiptFile(receipt);
    // The receipt is readable by its owner only.
    EXPECT_EQ(fileMode(file), 0600u);
    const std::string text = readAll(file);
    // The file stores the id in upper case, while its folder uses lower case.
    EXPECT_NE(text.find("\"" + receipt.id.upper() + "\""), std::string::npos);
    // The JSON writer escapes slashes as `\/`.
    EXPECT_NE(text.find("docs\\/DEVLOG-EXPRESS.md"), std::string::npos);
    // An empty instrumentation state is left out of the receipt.
    EXPECT_EQ(text.find("instrumentation_state"), std::string::npos);
    auto decoded = WayloftOrientationReceipt::fromJSON(boost::json::parse(text));
    EXPECT_EQ(decoded.createdFiles, receipt.createdFiles);
    EXPECT_EQ(decoded.id, receipt.id);
    // Decoding yields `createdAt` truncated to whole seconds.
    EXPECT_EQ(decoded.createdAt, std::chrono::time_point_cast<std::chrono::seconds>(now));
    // The printed form counts seconds since 2001.
    EXPECT_TRUE(receipt.toJSON(DateStyle::referenceSeconds).as_object().at("created_at").is_number());

    // A second run creates nothing but still writes a receipt under a fresh id.
    auto again = apply(repository, WayloftOrientationMode::standard);
    EXPECT_TRUE(again.createdFiles.empty());
    EXPECT_NE(again.id, receipt.id);
    EXPECT_TRUE(fs::exists(receiptFile(again)));

    try {
        // Quick mode throws before anything is written.
        apply(repository, WayloftOrientationMode::quick);
        FAIL() << "quick mode wrote";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "Quick Review is read-only");
    }
}

TEST_F(PlanningFilesTest, OutsideGitTheFolderItselfIsOriented) {
    const auto folder = home.root() / "plain";
    fs::create_directories(folder);
    auto receipt = apply(folder / ".", WayloftOrientationMode::standard);
    EXPECT_EQ(receipt.repository, folder.string());
    // Outside Git all nine are created. `templates[8]` is `exit.md`, the last in path order.
    EXPECT_EQ(receipt.createdFiles.size(), 9u);
    EXPECT_EQ(readAll(folder / "docs/waypoints/templates/exit.md"), WayloftGovernanceManager::templates[8].text);
}

TEST_F(PlanningFilesTest, LinksLeavingTheRepositoryAreRefused) {
    const auto repository = makeRepository(home.root());
    const auto outside = home.root() / "outside";
    fs::create_directories(outside / "waypoints");
    fs::create_symlink(outside, repository / "docs");
    // A link that stays inside is fine, and an existing target that is a link is skipped.
    fs::create_directories(repository / "inner");
    fs::create_symlink(outside / "elsewhere.md", repository / "README.md");
    writeRaw(outside / "elsewhere.md", "x\n");

    try {
        // The refusal names the first path that would go through `docs`, and comes before any
        // write: `AGENTS.md` and the orientations folder stay absent. The outward `README.md` link
        // is an existing target, so it is skipped rather than refused.
        apply(repository, WayloftOrientationMode::standard);
        FAIL() << "wrote through the link";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(),
                  "Refusing to write docs/DEVLOG-EXPRESS.md through a symbolic link that leaves the repository");
    }
    EXPECT_EQ(namesIn(outside), (std::vector<std::string>{"elsewhere.md", "waypoints"}));
    EXPECT_TRUE(namesIn(outside / "waypoints").empty());
    EXPECT_FALSE(fs::exists(repository / "AGENTS.md"));
    EXPECT_FALSE(fs::exists(home.root() / "h/.wayloft/orientations"));

    fs::remove(repository / "docs");
    // A relative link to `inner` stays inside the repository, so files land in `inner/waypoints`
    // and the outside file is untouched.
    fs::create_symlink("inner", repository / "docs");
    auto receipt = apply(repository, WayloftOrientationMode::standard);
    EXPECT_TRUE(fs::exists(repository / "inner/waypoints/README.md"));
    EXPECT_EQ(readAll(outside / "elsewhere.md"), "x\n");
    EXPECT_EQ(receipt.createdFiles.front().path, "AGENTS.md");
}

TEST_F(PlanningFilesTest, FileSetOfADirectory) {
    const auto root = home.root() / "tree";
    writeRaw(root / "a.txt", "");
    writeRaw(root / ".hidden/b", "");
    writeRaw(root / ".git/config", "");
    writeRaw(root / ".git/hooks/pre-commit", "");
    writeRaw(root / "vendor/lib/.git/HEAD", "");
    fs::create_directories(root / "empty");
    fs::create_symlink("a.txt", root / "file-link");
    fs::create_symlink("vendor", root / "folder-link");
    fs::create_symlink("nowhere", root / "dangling");
    // Regular files and links to files are listed relative to the root, including hidden files.
    // The link to a folder, the dangling link and the empty folder add nothing, and a missing root
    // gives an empty set.
    EXPECT_EQ(WayloftGovernanceManager::filePaths(root),
              (std::set<std::string>{".git/hooks/pre-commit", ".hidden/b", "a.txt", "file-link",
                                     "vendor/lib/.git/HEAD"}));
    EXPECT_TRUE(WayloftGovernanceManager::filePaths(home.root() / "missing").empty());
}

TEST_F(PlanningFilesTest, RollbackRemovesUnchangedFilesLastFirst) {
    const auto folder = home.root() / "plain";
    fs::create_directories(folder);
    auto receipt = apply(folder, WayloftOrientationMode::standard);
    writeRaw(folder / "docs/DEVLOG.md", "edited\n");
    fs::remove(folder / "docs/waypoints/README.md");  // already gone: skipped

    // Rollback walks the created files from last to first, deletes each one still matching its
    // hash and skips any already gone. It throws at the first changed file, leaving that file and
    // every earlier one.
    try {
        manager.rollback(receipt);
        FAIL() << "rolled back an edited file";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "Refusing rollback because docs/DEVLOG.md changed after creation");
    }
    for (const auto& file : receipt.createdFiles) {
        // Paths after `docs/DEVLOG.md` in sort order were removed, except the README deleted
        // beforehand.
        const bool kept = file.path <= "docs/DEVLOG.md" && file.path != "docs/waypoints/README.md";
        EXPECT_EQ(fs::exists(folder / file.path), kept) << file.path;
    }
    // Emptied folders are left in place.
    EXPECT_TRUE(fs::is_directory(folder / "docs/waypoints/templates"));

    // `templates[3]` is `docs/DEVLOG.md` in path order. Restoring its text makes the hash match
    // again, so the second rollback finishes; it keeps the receipt file.
    writeRaw(folder / "docs/DEVLOG.md", std::string(WayloftGovernanceManager::templates[3].text));
    manager.rollback(receipt);
    EXPECT_FALSE(fs::exists(folder / "AGENTS.md"));
    EXPECT_TRUE(fs::exists(receiptFile(receipt)));
}

TEST_F(PlanningFilesTest, DeepInstallsTheInstrumentation) {
    const auto repository = makeRepository(home.root());
    auto receipt = apply(repository, WayloftOrientationMode::deep);
    // Deep mode adds the hook, scripts and generated docs, and records the state
    // `installed_armed`. The created list stays sorted.
    EXPECT_EQ(receipt.instrumentationState, "installed_armed");
    std::vector<std::string> created;
    for (const auto& file : receipt.createdFiles) created.push_back(file.path);
    EXPECT_TRUE(std::is_sorted(created.begin(), created.end()));
    for (const char* path :
         {".git/hooks/pre-commit", "AGENTS.md", "docs/WAYPOINTS.md", "docs/ZAVAVAD.md", "scripts/almanac/almanac.sh",
          "scripts/almanac/config.sh", "scripts/almanac/install-gate.sh",
          "scripts/generated-docs/pre-commit.d/40-wayloft-waypoint-index.sh", "scripts/wayloft/instrumentation.json",
          "scripts/wayloft/waypoint-index.sh"})
        EXPECT_NE(std::find(created.begin(), created.end(), path), created.end()) << path;
    EXPECT_NE(readAll(repository / ".git/hooks/pre-commit").find("almanac-gate"), std::string::npos);
    EXPECT_NE(readAll(repository / "docs/ZAVAVAD.md").find("Generated"), std::string::npos);
    // The receipt is printed with spaces around the colon.
    EXPECT_NE(readAll(receiptFile(receipt)).find("\"instrumentation_state\" : \"installed_armed\""),
              std::string::npos);

    // The planning files are written through the gate without complaint.
    git(repository, {"add", "-A"});
    // This commit runs the installed pre-commit gate, which must accept the orientation files. A
    // later standard run then finds every file present.
    git(repository, {"commit", "-q", "-m", "orient"});
    EXPECT_TRUE(apply(repository, WayloftOrientationMode::standard).createdFiles.empty());
}

TEST_F(PlanningFilesTest, DeepPreflightConflictWritesNothing) {
    const auto repository = makeRepository(home.root());
    writeRaw(repository / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
    try {
        // A foreign hook is found in preflight: nothing is written, neither planning files nor
        // scripts nor a receipt.
        apply(repository, WayloftOrientationMode::deep);
        FAIL() << "replaced a foreign hook";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "Instrumentation conflict at .git/hooks/pre-commit; existing content was "
                                   "preserved. Review or move that file before retrying");
    }
    EXPECT_FALSE(fs::exists(repository / "AGENTS.md"));
    EXPECT_FALSE(fs::exists(repository / "scripts"));
    EXPECT_FALSE(fs::exists(home.root() / "h/.wayloft/orientations"));
}

}  // namespace
}  // namespace wayloft
