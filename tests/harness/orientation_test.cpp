// Repository inspection: the report, its text and JSON, the days count, and that reading a
// hostile repository runs none of its programs and writes nothing.
#include "harness/core/orientation/governance_manager.hpp"
#include "repository_fixture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace wayloft {
namespace {

using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using testing::git;
using testing::makeRepository;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary home and a manager whose paths hang off it. `runner` is
// declared before `manager`, so it is already constructed when the manager's initializer receives
// it.
class InspectionTest : public ::testing::Test {
protected:
    TempHome home;
    ProcessRunner runner;
    WayloftGovernanceManager manager{WayloftPaths(home.root()), runner};
};

TEST_F(InspectionTest, FreshRepositoryWithOneCommit) {
    const auto repository = makeRepository(home.root());
    // These snapshots of the file set and of the raw index bytes let the test show later that a
    // quick inspection created no file and did not rewrite the index.
    const auto before = WayloftGovernanceManager::filePaths(repository);
    const auto index = readAll(repository / ".git/index");

    auto report = manager.inspect(repository, WayloftOrientationMode::quick, std::chrono::system_clock::now());
    EXPECT_EQ(report.repository, repository.string());
    EXPECT_EQ(report.gitRoot, repository.string());
    EXPECT_EQ(report.branch, "main");
    ASSERT_TRUE(report.head);
    // `rev-parse` output can carry a trailing newline, so only its first `head->size()` characters
    // are compared. The reported head must equal that prefix of git's short hash.
    EXPECT_EQ(*report.head, git(repository, {"rev-parse", "--short", "HEAD"}).substr(0, report.head->size()));
    EXPECT_FALSE(report.dirty);
    EXPECT_TRUE(report.latestCommitDate);
    // The only commit was made moments ago and `now` is the clock, so zero whole days have passed.
    EXPECT_EQ(report.daysSinceLatestCommit, 0);
    EXPECT_TRUE(report.existingInstructions.empty());
    // Quick mode proposes nothing; only standard and deep modes fill `proposedFiles`.
    EXPECT_TRUE(report.proposedFiles.empty());
    EXPECT_EQ(WayloftGovernanceManager::filePaths(repository), before);
    EXPECT_EQ(readAll(repository / ".git/index"), index);

    // Standard and deep propose all nine, in ascending order, whether they exist or not.
    writeRaw(repository / "AGENTS.md", "mine\n");
    auto standard = manager.inspect(repository, WayloftOrientationMode::standard, std::chrono::system_clock::now());
    ASSERT_EQ(standard.proposedFiles.size(), 9u);
    EXPECT_EQ(standard.proposedFiles.front(), "AGENTS.md");
    EXPECT_EQ(standard.proposedFiles.back(), "docs/waypoints/templates/exit.md");
    EXPECT_TRUE(std::is_sorted(standard.proposedFiles.begin(), standard.proposedFiles.end()));
    // `AGENTS.md` now exists, so it is reported as an existing instruction and is still among the
    // nine proposals.
    EXPECT_EQ(standard.existingInstructions, std::vector<std::string>{"AGENTS.md"});
    // An untracked file alone makes the tree dirty.
    EXPECT_TRUE(standard.dirty);
}

TEST_F(InspectionTest, OutsideAnyWorkingTree) {
    const auto folder = home.root() / "plain";
    fs::create_directories(folder / "inner");
    // The path passes through `inner/..` and `.`, but the expected `repository` is the plain
    // folder, so the reported path comes back without those components.
    auto report = manager.inspect(folder / "inner" / ".." / ".", WayloftOrientationMode::quick,
                                  std::chrono::system_clock::now());
    EXPECT_EQ(report.repository, folder.string());
    // Outside a work tree every Git-derived optional stays empty, and `dirty` stays false rather
    // than unknown.
    EXPECT_FALSE(report.gitRoot || report.branch || report.head || report.latestCommitDate ||
                 report.daysSinceLatestCommit);
    EXPECT_FALSE(report.dirty);
    // `text()` renders the missing Git data as "not a Git repository" and "none". The parts are
    // joined with middle dots (U+00B7).
    EXPECT_EQ(report.text(), "Quick Review: " + folder.string() +
                                 "\nBranch: not a Git repository \u00B7 Worktree: clean \u00B7 HEAD: none\n");

    auto json = report.toJSON().as_object();
    // `toJSON` leaves empty optionals out entirely instead of writing null, and `fromJSON` of that
    // object must rebuild an equal report.
    for (const char* key : {"git_root", "branch", "head", "latest_commit_date", "days_since_latest_commit"})
        EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(WayloftOrientationReport::fromJSON(report.toJSON()), report);
}

TEST_F(InspectionTest, SubdirectoryUnbornAndDetachedRepositories) {
    const auto repository = makeRepository(home.root());
    fs::create_directories(repository / "src" / "deep");
    fs::create_directories(repository / "README.md");  // a folder counts
    fs::create_symlink(repository / "gone.md", repository / "CLAUDE.md");  // a dangling link does not
    auto report = manager.inspect(repository / "src" / "deep", WayloftOrientationMode::quick,
                                  std::chrono::system_clock::now());
    EXPECT_EQ(report.repository, (repository / "src" / "deep").string());
    EXPECT_EQ(report.gitRoot, repository.string());
    // Only `README.md` is listed. A folder with that name counts, while `CLAUDE.md` is a link to a
    // missing file and does not.
    EXPECT_EQ(report.existingInstructions, std::vector<std::string>{"README.md"});
    // The heading names the Git root, not the subdirectory that was inspected, although
    // `report.repository` keeps the subdirectory.
    EXPECT_TRUE(report.text().starts_with("Quick Review: " + repository.string() + "\n"));
    EXPECT_NE(report.text().find("Days since latest commit: 0\n"), std::string::npos);

    // `--detach` keeps HEAD on the same commit but leaves no branch, so `branch` goes empty while
    // `head` stays set.
    git(repository, {"checkout", "-q", "--detach"});
    auto detached = manager.inspect(repository, WayloftOrientationMode::quick, std::chrono::system_clock::now());
    EXPECT_FALSE(detached.branch);
    EXPECT_TRUE(detached.head);

    fs::create_directories(home.root() / "unborn");
    // With `false`, the repository has no commit, as the empty head and dates below show. The
    // branch name still comes from the unborn HEAD.
    const auto unborn = makeRepository(home.root() / "unborn", false);
    auto empty = manager.inspect(unborn, WayloftOrientationMode::quick, std::chrono::system_clock::now());
    EXPECT_EQ(empty.branch, "main");
    EXPECT_FALSE(empty.head || empty.latestCommitDate || empty.daysSinceLatestCommit);
}

TEST_F(InspectionTest, HostileConfigurationRunsNothingAndWritesNothing) {
    const auto repository = makeRepository(home.root());
    const auto markers = home.root() / "markers";
    fs::create_directories(markers);
    // Each script creates a marker file named for it, drains its input and exits 0. Any time git
    // runs one of them, it leaves a trace in `markers`.
    auto script = [&](const fs::path& path, const std::string& marker) {
        writeRaw(path, "#!/bin/sh\ntouch '" + (markers / marker).string() + "'\ncat >/dev/null 2>&1\nexit 0\n");
        fs::permissions(path, fs::perms(0755));
    };
    script(home.root() / "fsmonitor.sh", "fsmonitor");
    script(home.root() / "gpg.sh", "gpg");
    // Git runs this hook only when it writes the index, so a marker would reveal an index write.
    script(repository / ".git/hooks/post-index-change", "post-index-change");
    // These settings make `git status` consult the fsmonitor script and make `git log` call the
    // gpg script to check signatures.
    git(repository, {"config", "core.fsmonitor", (home.root() / "fsmonitor.sh").string()});
    git(repository, {"config", "log.showSignature", "true"});
    git(repository, {"config", "gpg.program", (home.root() / "gpg.sh").string()});

    // A signed HEAD: the signature block is enough for git log to call the signature program.
    const std::string tree = git(repository, {"write-tree"}).substr(0, 40);
    const std::string parent = git(repository, {"rev-parse", "HEAD"}).substr(0, 40);
    const std::string commit = "tree " + tree + "\nparent " + parent +
                               "\nauthor T <t@e> 1700000000 +0000\ncommitter T <t@e> 1700000000 +0000\n"
                               "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEz\n -----END PGP SIGNATURE-----\n"
                               "\nsigned\n";
    // `hash-object -w --stdin` stores the hand-written text as a commit object and prints its id.
    // `update-ref` then points HEAD at that id.
    auto hashed = runProcess("/usr/bin/git", {"-C", repository.string(), "hash-object", "-t", "commit", "-w", "--stdin"},
                             {.input = commit});
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    git(repository, {"update-ref", "HEAD", hashed.out.substr(0, 40)});

    // A touched file makes a plain `git status` refresh and rewrite the index.
    fs::last_write_time(repository / "notes.txt", fs::last_write_time(repository / "notes.txt") + 1h);
    // The git calls above may have left markers, so they are cleared; any marker found afterwards
    // can only come from `inspect`.
    for (const auto& entry : fs::directory_iterator(markers)) fs::remove(entry.path());
    const auto index = readAll(repository / ".git/index");
    // The write time is recorded as well as the bytes, since a rewrite with identical content
    // would still change it.
    const auto indexTime = fs::last_write_time(repository / ".git/index");

    auto report = manager.inspect(repository, WayloftOrientationMode::quick, std::chrono::system_clock::now());
    EXPECT_TRUE(report.head);
    // The date is the commit's own timestamp, 1700000000 +0000, read without verifying the
    // signature.
    EXPECT_EQ(report.latestCommitDate, "2023-11-14T22:13:20+00:00");
    // The touched file's content is unchanged, so the tree reads clean without any index refresh
    // being written.
    EXPECT_FALSE(report.dirty);
    EXPECT_TRUE(corvane::testing::namesIn(markers).empty());
    EXPECT_EQ(readAll(repository / ".git/index"), index);
    EXPECT_EQ(fs::last_write_time(repository / ".git/index"), indexTime);
}

TEST(CommitDateTest, ParsingAndWholeLocalDays) {
    using Manager = WayloftGovernanceManager;
    // Only a full date and time with `Z` or a `±HH:MM` offset parses. Equal instants compare
    // equal: 14:30+02:30 and 07:00-05:00 both mean 12:00Z. The bad list covers a missing time, a
    // missing zone, fractional seconds, month 13, an offset without a colon, and free text.
    const auto base = Manager::parseCommitDate("2026-03-01T12:00:00Z");
    ASSERT_TRUE(base);
    EXPECT_EQ(Manager::parseCommitDate("2026-03-01T14:30:00+02:30"), base);
    EXPECT_EQ(Manager::parseCommitDate("2026-03-01T07:00:00-05:00"), base);
    for (const char* bad : {"", "2026-03-01", "2026-03-01T12:00:00", "2026-03-01T12:00:00.5Z", "2026-13-01T12:00:00Z",
                            "2026-03-01T12:00:00+0200", "yesterday"})
        EXPECT_FALSE(Manager::parseCommitDate(bad)) << bad;

    struct Case {
        std::chrono::seconds after;
        std::int64_t days;
    };
    // `daysBetween` counts whole days and truncates. A commit 72h in the future gives 0, 23h59m
    // gives 0, 24h gives 1, and 72h+1s gives 3.
    for (auto [after, days] : {Case{0s, 0}, Case{-72h, 0}, Case{23h + 59min, 0}, Case{24h, 1}, Case{72h + 1s, 3}})
        EXPECT_EQ(Manager::daysBetween(*base, *base + after), days) << after.count();

    // Across a daylight-saving change a calendar day may have 23 hours.
    TempHome home;
    // A TZ change reaches the C library only after `tzset`, and it is undone at the end so later
    // tests see the default zone.
    home.setEnv("TZ", "Europe/Berlin");
    ::tzset();
    const auto march = Manager::parseCommitDate("2026-03-28T12:00:00Z");
    // 12:00Z on March 28 plus 47h crosses the spring change in Berlin. The wall clock advances
    // 48h, from 13:00 to 13:00, so the result is 2 whole local days.
    EXPECT_EQ(Manager::daysBetween(*march, *march + 47h), 2);
    home.setEnv("TZ", std::nullopt);
    ::tzset();
}

}  // namespace
}  // namespace wayloft
