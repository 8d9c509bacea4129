/*
 * Checks the files that mark independent requests for one client while they are in flight.
 * Building a lease writes the activity's JSON to a 0600 file with a 36-character stem in a 0700
 * folder under the configuration root. Destroying the lease deletes that file. `active` lists only
 * well-formed `.json` regular files whose lock is still held, sorted by start time. A holder that
 * dies releases its lock, so its file stops being listed but stays on disk.
 */
#include "core/records/fernhold_request_lease.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

// Fixed start instant; `activity` offsets it by whole seconds so the expected sort order is known.
const auto origin = dates::fromSecondsSinceReferenceDate(795000000);

IndependentRequestActivity activity(const std::string& session, int secondsAfter) {
    return {session, "openrouter", "anthropic/claude", origin + std::chrono::seconds(secondsAfter)};
}

// The members are initialised in declaration order: `root` needs `home` and `folder` needs `root`,
// so reordering them would read uninitialised members.
class FernholdRequestLeaseTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::filesystem::path root = home.configDir();
    std::filesystem::path folder = FernholdRequestLease::activityDirectory(root);
};

TEST_F(FernholdRequestLeaseTest, NoFolderMeansNoActivity) {
    EXPECT_EQ(folder, root / "independent-requests" / "fernhold");
    EXPECT_TRUE(FernholdRequestLease::active(root).empty());
}

// "later" is built first but starts 10 s after the origin, so it is listed after "earlier". This
// shows that sorting uses `startedAt` and not creation order.
TEST_F(FernholdRequestLeaseTest, LiveLeasesAreListedEarliestFirstAndRemovedWhenEnded) {
    auto later = std::make_unique<FernholdRequestLease>(activity("later", 10), root);
    auto earlier = std::make_unique<FernholdRequestLease>(activity("earlier", 5), root);
    EXPECT_NE(later->url(), earlier->url());
    EXPECT_EQ(later->url().parent_path(), folder);
    EXPECT_EQ(later->url().extension(), ".json");
    EXPECT_EQ(later->url().stem().string().size(), 36u);
    struct stat info {};
    ASSERT_EQ(::stat(later->url().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The file holds exactly the activity's encoded JSON and nothing else.
    EXPECT_EQ(*testing::fileBytes(later->url()), activity("later", 10).encoded());

    EXPECT_EQ(FernholdRequestLease::active(root), (std::vector{activity("earlier", 5), activity("later", 10)}));
    const auto path = later->url();
    // `reset` runs the destructor, which must delete the file before returning.
    later.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(FernholdRequestLease::active(root), std::vector{activity("earlier", 5)});
}

// A forked child takes a lease and reports through the pipe, then pauses until it is killed. After
// `SIGKILL` the kernel drops the child's lock, so its lease disappears from `active` even though
// no destructor ran.
TEST_F(FernholdRequestLeaseTest, TheLeaseOfAKilledHolderIsNotListedButItsFileStays) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        FernholdRequestLease lease(activity("child", 1), root);
        ::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // This read blocks until the child's lease exists, so the listing below cannot race the
    // child's constructor.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    FernholdRequestLease mine(activity("parent", 2), root);
    EXPECT_EQ(FernholdRequestLease::active(root), (std::vector{activity("child", 1), activity("parent", 2)}));

    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child ensures its process has ended and its lock has been released before the
    // listing is checked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(FernholdRequestLease::active(root), std::vector{activity("parent", 2)});
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    // The killed child's file and the parent's live file are both still there.
    EXPECT_EQ(files, 2u) << "the stale file is left where it was";
}

// Entries A, B and C hold real locks, so only their content, extension or file type can keep them
// out of the listing. D through F test links and non-regular files. G is valid JSON but unlocked,
// and is left out for that reason.
TEST_F(FernholdRequestLeaseTest, GarbageAndLinkedEntriesAreLeftOut) {
    FernholdRequestLease live(activity("live", 0), root);
    // A locked file of garbage, an upper-case extension, a link to the live lease, a folder,
    // a FIFO and an unlocked valid file.
    auto lockedWith = [&](const std::string& name, const std::string& contents) {
        const auto path = folder / name;
        std::ofstream(path) << contents;
        // The descriptor stays open until the end of the test so the lock persists during the
        // listing.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(fd, LOCK_EX);
        return fd;
    };
    const int garbage = lockedWith("A.json", "{not an activity");
    const int wrongKeys = lockedWith("B.json", R"({"sessionID":"x","provider":"p"})");
    const int upper = lockedWith("C.JSON", activity("upper", 3).encoded());
    std::filesystem::create_symlink(live.url(), folder / "D.json");
    std::filesystem::create_directory(folder / "E.json");
    ASSERT_EQ(::mkfifo((folder / "F.json").c_str(), 0600), 0);
    std::ofstream(folder / "G.json") << activity("stale", 4).encoded();

    EXPECT_EQ(FernholdRequestLease::active(root), std::vector{activity("live", 0)});
    for (const int fd : {garbage, wrongKeys, upper}) ::close(fd);
}

// A slash is written as `\/` and `startedAt` is seconds since the reference date. Decoding needs
// all four keys and a numeric `startedAt`; a string there is refused.
TEST_F(FernholdRequestLeaseTest, ActivityJsonRoundTripsAndNeedsAllKeys) {
    const auto a = IndependentRequestActivity{"s/1", "groq", "m", dates::fromSecondsSinceReferenceDate(1.25)};
    EXPECT_EQ(a.encoded(), R"({"sessionID":"s\/1","provider":"groq","model":"m","startedAt":1.25})");
    EXPECT_EQ(IndependentRequestActivity::decode(a.encoded()), a);
    EXPECT_FALSE(IndependentRequestActivity::decode(R"({"sessionID":"s","provider":"groq","model":"m"})"));
    EXPECT_FALSE(IndependentRequestActivity::decode(R"({"sessionID":"s","provider":"groq","model":"m","startedAt":"1"})"));
}

// A plain file named `independent-requests` blocks creation of the folder, so the constructor
// throws `files::FileError`.
TEST_F(FernholdRequestLeaseTest, AFolderThatCannotBeMadeFailsWithoutAFile) {
    std::filesystem::create_directories(root);
    std::ofstream(root / "independent-requests") << "in the way";
    EXPECT_THROW(FernholdRequestLease(activity("x", 0), root), files::FileError);
}

}  // namespace
}  // namespace corvane
