// Instrumentation install, status and removal under the ownership receipt.
#include "harness/core/error.hpp"
#include "harness/core/instrumentation/instrumentation_manager.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "repository_fixture.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using testing::git;
using testing::makeRepository;
using State = WayloftInstrumentationState;
namespace fs = std::filesystem;

// Location of the ownership receipt inside the repository: a JSON object whose "files" member
// lists, by repository-relative path, the files the manager owns.
const std::string kReceipt = "scripts/wayloft/instrumentation.json";

// Expected conflict message for a relative path, built by the manager itself so the tests follow
// its wording.
std::string conflict(const std::string& path) {
    return WayloftInstrumentationManager::conflictText(path);
}

// Each test gets a fresh temporary home holding a new git repository, and a manager that reads the
// resources found beside the source tree.
class InstrumentationTest : public ::testing::Test {
protected:
    TempHome home;
    ProcessRunner runner;
    ResourceBundle bundle = ResourceBundle::find({testing::kSourceBundleParent});
    // The manager is built from runner and &bundle, so both are declared above it and initialized
    // first; repository likewise comes after home, whose root it uses.
    WayloftInstrumentationManager manager{runner, &bundle};
    fs::path repository = makeRepository(home.root());

    // Runs action and returns the message of the WayloftError it throws, or "no failure" if it
    // returns; any other exception type escapes and fails the test.
    std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const WayloftError& error) {
            return error.message();
        }
        return "no failure";
    }
    // Parses the receipt from disk on every call, so each check sees the file as it is at that
    // moment; it throws if the text is not a JSON object.
    boost::json::object receipt() { return boost::json::parse(readAll(repository / kReceipt)).as_object(); }
};

// Full cycle: install into a bare repository, an unchanged reinstall, a removal refused by an
// edited owned file, then a removal that deletes owned scripts and keeps the documents.
TEST_F(InstrumentationTest, InstallStatusAndRemove) {
    EXPECT_EQ(manager.status(repository), State::missing);
    // A config.sh present before install is the user's: install must leave it out of the receipt,
    // and removal must leave its text untouched.
    writeRaw(repository / "scripts/almanac/config.sh", "ALMANAC_TITLE=Mine\n");  // the user's own
    EXPECT_EQ(manager.install(repository), State::installedArmed);
    EXPECT_EQ(manager.status(repository), State::installedArmed);

    // The owned set covers the hook under .git/hooks, both documents, the almanac scripts and both
    // waypoint-index scripts.
    auto files = receipt().at("files").as_object();
    EXPECT_FALSE(files.contains("scripts/almanac/config.sh"));
    for (const char* path : {".git/hooks/pre-commit", "docs/WAYPOINTS.md", "docs/ZAVAVAD.md",
                             "scripts/almanac/almanac.sh", "scripts/almanac/install-gate.sh",
                             "scripts/generated-docs/pre-commit.d/40-wayloft-waypoint-index.sh",
                             "scripts/wayloft/waypoint-index.sh"})
        EXPECT_TRUE(files.contains(path)) << path;
    EXPECT_EQ(receipt().at("schemaVersion").as_int64(), 1);
    // Installed scripts are made executable, 0755.
    EXPECT_EQ(fileMode(repository / "scripts/almanac/almanac.sh"), 0755u);
    // The installed document takes its heading from the user's config.sh: ALMANAC_TITLE=Mine shows
    // up as "# Mine".
    EXPECT_NE(readAll(repository / "docs/ZAVAVAD.md").find("# Mine"), std::string::npos);

    // A second install changes nothing and keeps every entry.
    const auto before = readAll(repository / kReceipt);
    // Reinstalling reports the same state and leaves the receipt byte for byte as it was.
    EXPECT_EQ(manager.install(repository), State::installedArmed);
    EXPECT_EQ(readAll(repository / kReceipt), before);

    // An edited owned script stops the removal before anything is deleted.
    const auto gate = readAll(repository / "scripts/almanac/install-gate.sh");
    writeRaw(repository / "scripts/almanac/install-gate.sh", gate + "# mine\n");
    // One appended line in an owned script makes removal fail with a conflict naming that file,
    // and the next two checks show that other owned files were not deleted first, so every file is
    // checked before any deletion.
    EXPECT_EQ(failure([&] { manager.remove(repository); }), conflict("scripts/almanac/install-gate.sh"));
    EXPECT_TRUE(fs::exists(repository / "scripts/almanac/almanac.sh"));
    EXPECT_TRUE(fs::exists(repository / ".git/hooks/pre-commit"));

    writeRaw(repository / "scripts/almanac/install-gate.sh", gate);
    // An owned file that is already missing at removal time is not a conflict.
    fs::remove(repository / "scripts/wayloft/waypoint-index.sh");  // already gone: fine
    // With the script restored, removal succeeds: the hook and owned scripts go, while the user's
    // config.sh, the documents and the pre-commit.d folder stay.
    manager.remove(repository);
    EXPECT_EQ(manager.status(repository), State::missing);
    EXPECT_FALSE(fs::exists(repository / ".git/hooks/pre-commit"));
    EXPECT_FALSE(fs::exists(repository / "scripts/almanac/almanac.sh"));
    EXPECT_EQ(readAll(repository / "scripts/almanac/config.sh"), "ALMANAC_TITLE=Mine\n");
    EXPECT_TRUE(fs::exists(repository / "docs/ZAVAVAD.md"));
    EXPECT_TRUE(fs::is_directory(repository / "scripts/generated-docs/pre-commit.d"));
    // Rewritten compact with the kept entries only.
    const auto compact = readAll(repository / kReceipt);
    // After removal the receipt is rewritten in compact form, with no newline at all.
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    auto kept = receipt().at("files").as_object();
    // Exactly two entries survive, the two documents, because removal keeps them.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.contains("docs/ZAVAVAD.md") && kept.contains("docs/WAYPOINTS.md"));

    // A second removal finds only the kept entries; a later install accepts the documents.
    manager.remove(repository);
    EXPECT_EQ(readAll(repository / kReceipt), compact);
    EXPECT_EQ(manager.install(repository), State::installedArmed);
}

// The git setting core.hooksPath decides where the pre-commit hook is written and whether the
// install counts as armed.
TEST_F(InstrumentationTest, HookLocations) {
    // A relative hooks path counts from the repository and names the receipt entry.
    git(repository, {"config", "core.hooksPath", "githooks"});
    EXPECT_EQ(manager.install(repository), State::installedArmed);
    EXPECT_NE(readAll(repository / "githooks/pre-commit").find("almanac-gate"), std::string::npos);
    EXPECT_TRUE(receipt().at("files").as_object().contains("githooks/pre-commit"));
    EXPECT_FALSE(fs::exists(repository / ".git/hooks/pre-commit"));

    // Moved elsewhere the gate no longer arms the repository; outside it, nothing installs.
    git(repository, {"config", "core.hooksPath", "other"});
    EXPECT_EQ(manager.status(repository), State::installedUnarmed);
    // An absolute hooksPath outside the repository makes preflight refuse with this message rather
    // than write a hook there.
    git(repository, {"config", "core.hooksPath", (home.root() / "shared-hooks").string()});
    EXPECT_EQ(failure([&] { manager.preflight(repository); }),
              "Deep orientation preserves hooks outside this repository; configure a repository-local hook before "
              "installing instrumentation");

    // A hook mentioning the marker only in a comment is armed.
    git(repository, {"config", "--unset", "core.hooksPath"});
    // With hooksPath unset again, a hand-written hook whose only mention of almanac-gate is a
    // comment still counts as armed, so status goes by the marker text and not by what the hook
    // runs.
    writeRaw(repository / ".git/hooks/pre-commit", "#!/bin/sh\n# almanac-gate\n");
    EXPECT_EQ(manager.status(repository), State::installedArmed);
    // Someone else's hook is never taken over.
    EXPECT_EQ(failure([&] { manager.preflight(repository); }), conflict(".git/hooks/pre-commit"));
}

// Each kind of conflict stops the install before anything is written.
TEST_F(InstrumentationTest, ConflictsLeaveTheRepositoryAlone) {
    const auto outside = home.root() / "outside";
    fs::create_directories(outside);
    // scripts as a symlink to a folder outside the repository is a conflict at "scripts", and the
    // check on the outside folder proves nothing was written through the link.
    fs::create_symlink(outside, repository / "scripts");
    EXPECT_EQ(failure([&] { manager.install(repository); }), conflict("scripts"));
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(repository / "scripts");

    // A document the user wrote at an owned path is a conflict and is not overwritten.
    writeRaw(repository / "docs/ZAVAVAD.md", "mine\n");
    EXPECT_EQ(failure([&] { manager.install(repository); }), conflict("docs/ZAVAVAD.md"));
    fs::remove(repository / "docs/ZAVAVAD.md");

    // A FIFO where a script belongs is a conflict, not a hang.
    fs::create_directories(repository / "scripts/wayloft");
    // A FIFO at a script path would block any reader until a writer appeared, so install must
    // notice the file type and report a conflict instead of reading it.
    ASSERT_EQ(::mkfifo((repository / "scripts/wayloft/waypoint-index.sh").c_str(), 0644), 0);
    EXPECT_EQ(failure([&] { manager.install(repository); }), conflict("scripts/wayloft/waypoint-index.sh"));
    fs::remove(repository / "scripts/wayloft/waypoint-index.sh");
    // None of the failed installs left a hook or the almanac folder behind.
    EXPECT_FALSE(fs::exists(repository / ".git/hooks/pre-commit"));
    EXPECT_FALSE(fs::exists(repository / "scripts/almanac"));

    // A script identical to ours is accepted but never owned.
    fs::create_directories(repository / "scripts/almanac");
    // A copy of the bundled almanac.sh matches byte for byte, so install proceeds but keeps it out
    // of the receipt, and a later removal will not delete it.
    fs::copy_file(testing::kSourceBundleParent / "Wayloft_WayloftCore.bundle/Resources/Instrumentation/almanac/almanac.sh",
                  repository / "scripts/almanac/almanac.sh");
    manager.install(repository);
    EXPECT_FALSE(receipt().at("files").as_object().contains("scripts/almanac/almanac.sh"));
}

// Each broken receipt makes both remove and preflight fail with a conflict at the receipt path,
// and the installed script survives every attempt.
TEST_F(InstrumentationTest, MalformedReceiptsAreConflicts) {
    manager.install(repository);
    // Cases in order: not JSON, an array, schemaVersion 2, no files member, an absolute path key,
    // a key whose ".." parts leave the repository, and a value that is not a string.
    for (const char* text : {"not json", "[]", R"({"schemaVersion":2,"files":{}})", R"({"schemaVersion":1})",
                             R"({"schemaVersion":1,"files":{"/etc/passwd":"00"}})",
                             R"({"schemaVersion":1,"files":{"scripts/../../x":"00"}})",
                             R"({"schemaVersion":1,"files":{"a":1}})"}) {
        writeRaw(repository / kReceipt, text);
        EXPECT_EQ(failure([&] { manager.remove(repository); }), conflict(kReceipt)) << text;
        EXPECT_EQ(failure([&] { manager.preflight(repository); }), conflict(kReceipt)) << text;
        EXPECT_TRUE(fs::exists(repository / "scripts/almanac/almanac.sh"));
    }
    fs::remove(repository / kReceipt);
    // With the receipt gone but installed files still present, removal refuses and deletes
    // nothing.
    EXPECT_EQ(failure([&] { manager.remove(repository); }),
              "Existing instrumentation has no ownership receipt; its files were preserved");
    EXPECT_TRUE(fs::exists(repository / "scripts/almanac/almanac.sh"));
}

// A plain folder without .git, using its own manager since the fixture would create a repository.
TEST(InstrumentationOutsideGitTest, NoHookMeansUnarmedAndAnEmptyReceiptGoes) {
    TempHome home;
    ProcessRunner runner;
    ResourceBundle bundle = ResourceBundle::find({testing::kSourceBundleParent});
    WayloftInstrumentationManager manager{runner, &bundle};
    const auto folder = home.root() / "plain";
    fs::create_directories(folder);
    // Nothing installed and no receipt: removal has nothing to do.
    manager.remove(folder);
    EXPECT_TRUE(fs::is_empty(folder));

    // Without .git there is no hook location to arm, so install reports installedUnarmed and does
    // not create .git.
    EXPECT_EQ(manager.install(folder), State::installedUnarmed);
    EXPECT_FALSE(fs::exists(folder / ".git"));
    manager.remove(folder);
    EXPECT_EQ(manager.status(folder), State::missing);

    // A receipt whose files object is empty has nothing to keep, so removal deletes the receipt
    // itself.
    writeRaw(folder / kReceipt, R"({"schemaVersion":1,"files":{}})");
    manager.remove(folder);
    EXPECT_FALSE(fs::exists(folder / kReceipt));
}

// relativePath gives a path's relative form under root, or nullopt when the path is root itself or
// lies outside it.
TEST(InstrumentationPathsTest, RelativePaths) {
    TempHome home;
    const auto root = home.root() / "r";
    fs::create_directories(root / "a");
    fs::create_symlink(root, home.root() / "alias");
    using M = WayloftInstrumentationManager;
    EXPECT_EQ(M::relativePath(root / "a/b/c", root), "a/b/c");
    // A path reached through a symlink to root still counts as inside root, so the link is
    // resolved before comparing.
    EXPECT_EQ(M::relativePath(home.root() / "alias/a/x", root), "a/x");
    EXPECT_EQ(M::relativePath(root, root), std::nullopt);
    // "rr/x" shares the text "r" with root but is a sibling folder, so the comparison goes by
    // whole path components, not string prefix.
    EXPECT_EQ(M::relativePath(home.root() / "rr/x", root), std::nullopt);
    // The spelling starts with root, but ".." leaves it, so the result is nullopt.
    EXPECT_EQ(M::relativePath(root / "../r2/x", root), std::nullopt);
}

}  // namespace
}  // namespace wayloft
