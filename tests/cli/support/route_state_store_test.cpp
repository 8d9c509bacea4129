/*
 * Tests RouteStateStore, which saves the selected provider, model, port and update time as a JSON
 * file under the XDG config folder, reads it back, and guards it with a lock file. at builds a
 * time point from Unix seconds plus optional microseconds, so a test can show that saving drops
 * the fraction of a second. decode accepts only one strict form, a route path that is a directory
 * or a FIFO loads as no route, and a lock already held is refused at once rather than waited for,
 * even within the same process.
 */
#include "cli/support/route_state_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/files.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

dates::TimePoint at(std::int64_t unixSeconds, std::int64_t micros = 0) {
    return dates::TimePoint(std::chrono::seconds(unixSeconds) + std::chrono::microseconds(micros));
}

TEST(RouteStateStoreTest, SavesCompactEscapedPrivateFileAndReadsItBackToWholeSeconds) {
    testing::TempHome home;
    // Neither config level exists yet, so save must create both missing folders.
    const fs::path config = home.root() / "not-yet" / "deeper";
    home.setEnv("XDG_CONFIG_HOME", config.string());
    ASSERT_FALSE(fs::exists(config));

    RouteStateStore::save({"openrouter", "a/b", 4000, at(1767621802, 654321)});

    EXPECT_EQ(RouteStateStore::selectionPath(), config / "corvane" / "route.json");
    // The store folder is created with mode 0700 and the route file with 0600.
    EXPECT_EQ(testing::fileMode(config / "corvane"), 0700u);
    EXPECT_EQ(testing::fileMode(config / "corvane" / "route.json"), 0600u);
    const auto text = testing::fileBytes(config / "corvane" / "route.json");
    ASSERT_TRUE(text);
    // The slash in the model is written escaped as \/, keys come in this fixed order without
    // spaces, and the time is UTC in whole seconds. So load returns the time without the 654321
    // microseconds.
    EXPECT_EQ(*text, R"({"model":"a\/b","port":4000,"provider":"openrouter","updatedAt":"2026-01-05T14:03:22Z"})");
    EXPECT_EQ(RouteStateStore::load(), (RouteSelection{"openrouter", "a/b", 4000, at(1767621802)}));
}

TEST(RouteStateStoreTest, DecodesOnlyTheStrictForm) {
    // Extra members are ignored, key order does not matter, ports 0 and 65535 are in range, and a
    // leap day is a valid date.
    const auto good = RouteStateStore::decode(
        R"({"updatedAt":"2024-02-29T23:59:59Z","port":65535,"provider":"p","model":"m","extra":1})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->port, 65535);
    EXPECT_EQ(good->updatedAt, at(1709251199));
    EXPECT_TRUE(RouteStateStore::decode(R"({"provider":"p","model":"m","port":0,"updatedAt":"2026-01-05T14:03:22Z"})"));

    // Refused: fractional seconds, an offset, a space or lowercase separator, an impossible day or
    // hour 24, a port outside 0..65535 or not an integer, any missing member, and a provider that
    // is not a string.
    for (const char* bad : {
             "not json",
             R"([])",
             R"({"provider":"p","model":"m","port":4000,"updatedAt":"2026-01-05T14:03:22.5Z"})",
             R"({"provider":"p","model":"m","port":4000,"updatedAt":"2026-01-05T14:03:22+00:00"})",
             R"({"provider":"p","model":"m","port":4000,"updatedAt":"2026-01-05 14:03:22Z"})",
             R"({"provider":"p","model":"m","port":4000,"updatedAt":"2026-02-30T14:03:22Z"})",
             R"({"provider":"p","model":"m","port":4000,"updatedAt":"2026-01-05T24:00:00Z"})",
             R"({"provider":"p","model":"m","port":4000,"updatedAt":"2026-01-05t14:03:22z"})",
             R"({"provider":"p","model":"m","port":65536,"updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"provider":"p","model":"m","port":-1,"updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"provider":"p","model":"m","port":"4000","updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"provider":"p","model":"m","port":4000.5,"updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"model":"m","port":4000,"updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"provider":"p","port":4000,"updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"provider":"p","model":"m","updatedAt":"2026-01-05T14:03:22Z"})",
             R"({"provider":"p","model":"m","port":4000})",
             R"({"provider":1,"model":"m","port":4000,"updatedAt":"2026-01-05T14:03:22Z"})",
         }) {
        EXPECT_FALSE(RouteStateStore::decode(bad)) << bad;
    }
}

TEST(RouteStateStoreTest, AMissingOrDirectoryRouteFileIsNoRoute) {
    testing::TempHome home;
    // With nothing saved, load returns no route rather than throwing.
    EXPECT_FALSE(RouteStateStore::load());
    fs::create_directories(RouteStateStore::selectionPath());
    EXPECT_FALSE(RouteStateStore::load());
    fs::remove(RouteStateStore::selectionPath());
    ASSERT_EQ(::mkfifo(RouteStateStore::selectionPath().c_str(), 0600), 0);
    // A FIFO at the route path also counts as no route, and load must return without blocking on
    // the open.
    EXPECT_FALSE(RouteStateStore::load()) << "a FIFO, answered without waiting for a writer";
}

TEST(RouteStateStoreTest, TheLockIsTriedOnceAndReleasedByClose) {
    testing::TempHome home;
    fs::create_directories(RouteStateStore::directory());
    const auto path = RouteStateStore::lockPath();

    const int first = RouteStateStore::acquireExclusiveLock(path);
    // The lock file is created with mode 0600, and its descriptor is close-on-exec, so programs
    // started later by exec do not hold the lock.
    EXPECT_EQ(testing::fileMode(path), 0600u);
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    // A second open in this process, and another process, are refused at once.
    EXPECT_THROW(RouteStateStore::acquireExclusiveLock(path), RouteLockUnavailable);
    // runInChild yields the child's return value; 0 means the child saw RouteLockUnavailable.
    EXPECT_EQ(testing::runInChild([&] {
                  try {
                      RouteStateStore::acquireExclusiveLock(path);
                      return 1;
                  } catch (const RouteLockUnavailable&) {
                      return 0;
                  }
              }),
              0);

    RouteStateStore::releaseLock(first);
    {
        // After the release the Lock object can take the lock again, and leaving the block
        // releases it.
        RouteStateStore::Lock again(path);
        EXPECT_GE(again.descriptor(), 0);
    }
    // Releasing keeps the lock file; a raw non-blocking exclusive flock on it then succeeds,
    // showing no lock is still held.
    EXPECT_TRUE(fs::exists(path));
    const int probe = ::open(path.c_str(), O_RDWR);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
}

TEST(RouteStateStoreTest, TheLockFailsWhereItCannotBeOpened) {
    testing::TempHome home;
    // A missing parent folder and a path that is a directory are both reported as
    // RouteLockUnavailable, not as another error.
    EXPECT_THROW(RouteStateStore::acquireExclusiveLock(home.root() / "missing" / "route.lock"), RouteLockUnavailable);
    fs::create_directories(home.root() / "folder.lock");
    EXPECT_THROW(RouteStateStore::acquireExclusiveLock(home.root() / "folder.lock"), RouteLockUnavailable);
}

}  // namespace
}  // namespace corvane::cli
