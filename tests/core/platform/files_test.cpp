/*
 * Checks the files helpers on a fresh temporary home. They cover private folder creation,
 * replacing files by writing a temporary and renaming it, capped regular-file reads with typed
 * FileError numbers, and whole-buffer writes to descriptors. They also cover FileLock, a chunked
 * line reader and a line appender. Paths hang off the fixture's root. Tests that change the umask
 * restore it right after the calls under test. The append test runs in a child process so its
 * file-size limit and its SIGXFSZ setting stay out of the test runner.
 */
#include "core/platform/files.hpp"

#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <csignal>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    testing::TempHome home;
    // home is declared before root, so it is built first and root() is ready when root is
    // initialised.
    fs::path root = home.root();
};

TEST_F(FilesTest, CreatesMissingFoldersPrivateDespiteUmask) {
    // umask 0 means any 0700 seen later comes from createPrivateDirectories itself, not from the
    // mask.
    const mode_t previous = ::umask(0);
    const fs::path existing = root / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    files::createPrivateDirectories(existing / "a" / "b");
    ::umask(previous);
    EXPECT_EQ(testing::fileMode(existing), 0755u);  // folders that were there are left alone
    EXPECT_EQ(testing::fileMode(existing / "a"), 0700u);
    EXPECT_EQ(testing::fileMode(existing / "a" / "b"), 0700u);
    // Calling again on folders that already exist is not an error.
    EXPECT_NO_THROW(files::createPrivateDirectories(existing / "a" / "b"));
}

TEST_F(FilesTest, FolderInTheWayOfAFileFails) {
    files::writeAtomically(root / "plain", "x");
    try {
        // A regular file in the middle of the path fails with ENOTDIR, not with a created tree.
        files::createPrivateDirectories(root / "plain" / "sub");
        FAIL() << "created";
    } catch (const files::FileError& error) {
        EXPECT_EQ(error.errorNumber, ENOTDIR);
    }
}

TEST_F(FilesTest, WritesAtomicallyWithTheModeAndNoLeftovers) {
    // A 0077 umask would hide whether 0600 is the default, so the next explicit 0644 shows the
    // asked mode wins over the mask.
    const mode_t previous = ::umask(0077);
    const fs::path target = root / "out" / "file.json";
    files::createPrivateDirectories(target.parent_path());
    files::writeAtomically(target, "first");
    EXPECT_EQ(testing::fileMode(target), 0600u);
    // The 12-byte string holds a NUL and is written whole, not cut at it.
    files::writeAtomically(target, std::string("second\0bytes", 12), 0644);
    ::umask(previous);
    EXPECT_EQ(testing::fileMode(target), 0644u);  // the asked mode, not the umask's
    EXPECT_EQ(testing::fileBytes(target), std::string("second\0bytes", 12));
    // The temporary used before the rename is gone, and only the target remains.
    EXPECT_EQ(testing::namesIn(target.parent_path()), std::vector<std::string>{"file.json"});
}

TEST_F(FilesTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path folder = root / "locked";
    files::createPrivateDirectories(folder);
    // A folder at the target name makes the final rename fail after the temporary was written.
    fs::create_directory(folder / "target");
    // A file inside the blocking folder proves the folder was not replaced or emptied by the
    // failed write.
    fs::path marker = folder / "target" / "keep";
    files::writeAtomically(marker, "kept");
    try {
        files::writeAtomically(folder / "target", "new");
        FAIL() << "written";
    } catch (const files::FileError& error) {
        EXPECT_NE(error.errorNumber, 0);
        // The message names the path that failed.
        EXPECT_NE(std::string(error.what()).find("target"), std::string::npos);
    }
    // Only the folder remains, so the temporary was removed after the rename failed.
    EXPECT_EQ(testing::namesIn(folder), std::vector<std::string>{"target"});
    EXPECT_EQ(testing::fileBytes(marker), "kept");
}

TEST_F(FilesTest, WriteIntoMissingFolderFails) {
    EXPECT_THROW(files::writeAtomically(root / "nope" / "file", "x"), files::FileError);
}

TEST_F(FilesTest, ReadFileGivesNothingForMissingOrUnreadable) {
    EXPECT_EQ(files::readRegularFile(root / "missing", 100), std::nullopt);
    // A folder reads as nullopt, like a missing file.
    EXPECT_EQ(files::readRegularFile(root, 100), std::nullopt);  // a folder
    files::writeAtomically(root / "empty", "");
    // An empty file gives an empty string, which differs from nullopt.
    EXPECT_EQ(files::readRegularFile(root / "empty", 100), std::string());
}

TEST_F(FilesTest, ReadFileHonoursItsCap) {
    files::writeAtomically(root / "ten", "0123456789");
    // The cap is inclusive: ten bytes read under a cap of 10, but a cap of 9 or 0 refuses the
    // file.
    EXPECT_EQ(files::readRegularFile(root / "ten", 10), "0123456789");
    EXPECT_EQ(files::readRegularFile(root / "ten", 9), std::nullopt);
    EXPECT_EQ(files::readRegularFile(root / "ten", 0), std::nullopt);
}

TEST_F(FilesTest, WriteAllWritesEverythingThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string big(200000, 'z');  // larger than a pipe buffer: needs the reader
    std::string received;
    // writeAll blocks once the pipe is full, so a reader thread has to drain it at the same time.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
    });
    files::writeAll(fds[1], big);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, big);
    // fds[1] is closed by now, so the write fails and must throw.
    EXPECT_THROW(files::writeAll(fds[1], "x"), files::FileError);  // closed descriptor
}

// Every kind of path a reader can meet: the answer comes at once, with what the path is.
TEST_F(FilesTest, RegularFileReaderRefusesEverythingElseAtOnce) {
    files::writeAtomically(root / "plain", "contents");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "plain", root / "link");
    // text is the expected suffix after "Could not read <path>". When it is empty, only that
    // prefix is checked.
    struct Case {
        fs::path path;
        files::OpenPolicy policy;
        std::size_t maxBytes;
        int errorNumber;  // 0: read
        std::string text;
    };
    std::vector<Case> cases{
        {root / "plain", {}, 100, 0, ""},
        {root / "link", {}, 100, 0, ""},
        {root / "link", {.followLinks = false}, 100, ELOOP, ": it is a link, not a regular file."},
        {root / "fifo", {}, 100, EINVAL, ": it is a FIFO, not a regular file."},
        {root / "folder", {}, 100, EINVAL, ": it is a folder, not a regular file."},
        {"/dev/zero", {}, 100, EINVAL, ": it is a device, not a regular file."},
        {root / "missing", {}, 100, ENOENT, ""},
        {root / "plain", {}, 7, EFBIG, ": it is larger than 7 bytes."},
    };
    // Another user's file, where this test may hand one over (it runs as root in CI).
    files::writeAtomically(root / "foreign", "contents");
    // Handing the file to another owner needs privilege. Without it the two foreign cases are left
    // out.
    if (::chown((root / "foreign").c_str(), 65534, 65534) == 0) {
        cases.push_back({root / "foreign", {}, 100, 0, ""});
        // With ownedByUser, a file the current user does not own is refused with EACCES.
        cases.push_back({root / "foreign", {.ownedByUser = true}, 100, EACCES, ": it belongs to another user."});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (c.errorNumber == 0) {
            EXPECT_EQ(files::readRegularFileOrThrow(c.path, c.maxBytes, c.policy), "contents");
            continue;
        }
        try {
            files::readRegularFileOrThrow(c.path, c.maxBytes, c.policy);
            ADD_FAILURE() << "read";
        } catch (const files::FileError& error) {
            EXPECT_EQ(error.errorNumber, c.errorNumber);
            // rfind at position 0 is a prefix check.
            EXPECT_EQ(std::string(error.what()).rfind("Could not read " + c.path.string(), 0), 0u) << error.what();
            if (!c.text.empty()) {
                EXPECT_EQ(error.what(), "Could not read " + c.path.string() + c.text);
            }
        }
        // The non-throwing reader turns every one of these failures into nullopt.
        EXPECT_EQ(files::readRegularFile(c.path, c.maxBytes, c.policy), std::nullopt);
    }
}

TEST_F(FilesTest, TryOnceLockFailsWhileAnotherDescriptorHoldsIt) {
    const fs::path lockPath = root / "store.lock";
    {
        files::FileLock first(lockPath);
        ASSERT_TRUE(first.locked());
        // The lock file is created on first use with mode 0600.
        EXPECT_EQ(testing::fileMode(lockPath), 0600u);
        // tryOnce returns at once without the lock while first holds it.
        files::FileLock second(lockPath, files::FileLock::Wait::tryOnce);
        EXPECT_FALSE(second.locked());
    }
    // first was released when its scope ended, so a single try now succeeds.
    files::FileLock third(lockPath, files::FileLock::Wait::tryOnce);
    EXPECT_TRUE(third.locked());
    // Another open file description sees the lock too.
    const int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A separate open of the same file cannot take an exclusive flock, so the lock is visible
    // across open file descriptions.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST_F(FilesTest, LockInMissingFolderThrows) {
    // Neither wait mode creates the missing folder; both throw.
    EXPECT_THROW(files::FileLock(root / "missing" / "x.lock"), files::FileError);
    EXPECT_THROW(files::FileLock(root / "missing" / "x.lock", files::FileLock::Wait::tryOnce), files::FileError);
}

// The one line reader: lines across its 64 KiB chunks arrive whole, an over-long one without its
// bytes, an unterminated last one still; it stops at the byte limit or when asked.
TEST_F(FilesTest, LineReaderHandsOverEachLineWhateverTheChunks) {
    // 65535 bytes plus the newline exactly fill the first 64 KiB chunk. The 150000-byte line is
    // over the 100000 limit. The unterminated last line of 80000 bytes is under it.
    const std::string spanning(65535, 'a'), overLong(150000, 'b'), last(80000, 'd');
    const auto path = root / "lines";
    testing::writeRaw(path, spanning + "\n" + overLong + "\n\n" + "ccc\n" + last);
    using Line = std::optional<std::string>;
    // The callback returns false once stopAfter lines are collected, which stops the reader. limit
    // is the byte limit passed to forEachLine.
    auto read = [&](std::uint64_t limit, std::size_t stopAfter) {
        std::vector<Line> lines;
        const auto fd = files::openRegularFile(path);
        files::forEachLine(fd.get(), path, 100000, [&](std::optional<std::string_view> line) {
            // An over-long line arrives as nullopt, without its bytes.
            lines.push_back(line ? Line(std::string(*line)) : std::nullopt);
            return lines.size() < stopAfter;
        }, limit);
        return lines;
    };
    const auto all = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(read(all, 99), (std::vector<Line>{spanning, std::nullopt, "", "ccc", last}));
    // A limit of 65536 bytes covers exactly the first line and its newline, so only that line
    // arrives.
    EXPECT_EQ(read(spanning.size() + 1, 99), (std::vector<Line>{spanning}));
    // Stopping after two lines ends the read right after the over-long one.
    EXPECT_EQ(read(all, 2), (std::vector<Line>{spanning, std::nullopt}));
}

// The one append: a write that fails part-way is taken back whole, and a line left open by an
// earlier writer is ended before the next lines, which then land whole.
TEST_F(FilesTest, AppendTakesBackAFailedWriteAndEndsAnOpenLineFirst) {
    const auto path = root / "store.jsonl";
    // Eight bytes, and the last line "torn" has no newline.
    testing::writeRaw(path, "one\ntorn");
    // The returned code names the step that failed; 0 means all passed.
    const int status = testing::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const auto fd = files::openForAppend(path, "the store");
        auto position = files::appendPosition(fd.get(), path);
        // appendPosition must see all 8 bytes and report the last line as open.
        if (position.size != 8 || !position.endsOpen) return 2;
        // Writes may not grow the file past 100 bytes, so the 200-byte line fails part-way.
        rlimit limited{100, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        try {
            files::appendLines(fd.get(), position, std::string(200, 'x') + "\n", path);
            return 3;
        } catch (const files::FileError& error) {
            // After the failure the file is back at 8 bytes, and the position is unchanged.
            if (error.errorNumber != EFBIG || fs::file_size(path) != 8 || position.size != 8) return 4;
        }
        files::appendLines(fd.get(), position, "two\nthree\n", path);
        // The newline that closes "torn" plus "two\nthree\n" gives 8+1+10 = 19 bytes, which
        // position must track, with the last line now closed.
        return position.size == fs::file_size(path) && !position.endsOpen ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::readAll(path), "one\ntorn\ntwo\nthree\n");
    EXPECT_EQ(testing::fileMode(path), 0600u);
}

}  // namespace
}  // namespace corvane
