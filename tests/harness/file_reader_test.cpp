// The one reader every file of the harness goes through, alone and under the commands that
// read a file whole.
#include "harness/core/file_reader.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using wayloft::files::FileReadError;
using Reason = wayloft::files::FileReadError::Reason;
namespace files = wayloft::files;
namespace fs = std::filesystem;

// A file of `bytes` that takes no room on disk.
void sparse(const fs::path& path, std::uintmax_t bytes) {
    fs::create_directories(path.parent_path());
    // resize_file needs a file that already exists, so an empty one is written first and then
    // stretched; the 3 << 30 passed by the tests gives 3221225472 bytes.
    writeRaw(path, "");
    fs::resize_file(path, bytes);
}

void fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // A failed ASSERT here returns only from this helper, not from the calling test, which then
    // goes on without a FIFO.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Every case is refused from the file's kind or size alone, and both the Reason and the full
// message text are compared. The small file holds 10 bytes, so a limit of 9 is one byte short. The
// 3 GiB sparse file, checked against kStateFileBytes, is expected to be reported as 4 MiB.
TEST(FileReaderTest, WhatIsInTheWayIsNamedAtOnce) {
    TempHome home;
    const fs::path root = home.root();
    writeRaw(root / "small", "0123456789");
    sparse(root / "sparse", std::uintmax_t{3} << 30);
    fifo(root / "fifo");
    fs::create_directories(root / "folder");
    // The link points at the 10-byte small file: it is refused only with refuseLastLink in the
    // cases, and read through when that option is off.
    fs::create_symlink(root / "small", root / "link");
    struct Case {
        fs::path path;
        std::size_t limit;
        files::ReadOptions options;
        Reason reason;
        std::string message;
    };
    const Case cases[] = {
        {root / "missing", 100, {}, Reason::missing,
         "Could not read " + (root / "missing").string() + ": No such file or directory"},
        {root / "fifo", 100, {}, Reason::notRegular,
         "Could not read " + (root / "fifo").string() + ": it is a FIFO, not a regular file."},
        {root / "folder", 100, {}, Reason::notRegular,
         "Could not read " + (root / "folder").string() + ": it is a folder, not a regular file."},
        {"/dev/zero", 100, {}, Reason::notRegular, "Could not read /dev/zero: it is a device, not a regular file."},
        {root / "link", 100, {.refuseLastLink = true}, Reason::notRegular,
         "Could not read " + (root / "link").string() + ": it is a symbolic link, not a regular file."},
        {root / "small", 9, {}, Reason::tooLarge, (root / "small").string() + " is larger than 9 bytes"},
        {root / "sparse", files::kStateFileBytes, {}, Reason::tooLarge,
         (root / "sparse").string() + " is larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            files::readFile(c.path, c.limit, c.options);
            // ADD_FAILURE rather than FAIL, so a read that wrongly succeeds does not stop the
            // remaining cases.
            ADD_FAILURE() << "read";
        } catch (const FileReadError& error) {
            EXPECT_EQ(error.reason(), c.reason);
            EXPECT_EQ(error.what(), c.message);
        }
    }

    // Without refuseLastLink the link is followed, and the stat handed back through .status
    // describes the target, hence a size of 10.
    struct stat status {};
    EXPECT_EQ(files::readFile(root / "link", 10, {.status = &status}), "0123456789");
    EXPECT_EQ(status.st_size, 10);
    // Only a missing file becomes nullopt; a FIFO is still an error here, as it is for readPrefix.
    EXPECT_EQ(files::readFileIfPresent(root / "missing", 10), std::nullopt);
    EXPECT_THROW(files::readFileIfPresent(root / "fifo", 10), FileReadError);
    EXPECT_EQ(files::readPrefix(root / "small", 4), "0123");
    // readPrefix takes only the first bytes, so the 3 GiB file is not refused for its size; its
    // hole reads back as zero bytes.
    EXPECT_EQ(files::readPrefix(root / "sparse", 3), std::string(3, '\0'));
    EXPECT_THROW(files::readPrefix(root / "fifo", 3), FileReadError);
    // 16 << 10 is 16384, written as 16 KiB.
    EXPECT_EQ(files::sizeText(16 << 10), "16 KiB");
}

// A file read line by line: each line whole, a line over the limit passed over (across the
// reader's pieces too), the last one also without its line feed.
TEST(FileReaderTest, LinesComeOneByOneAndLongOnesArePassedOver) {
    TempHome home;
    const fs::path file = home.root() / "journal";
    const std::string longLine(200000, 'x');
    writeRaw(file, "one\n\n" + longLine + "\ntwo\n" + std::string(9, 'y') + "\nthree");
    std::vector<std::string> lines;
    // With a limit of 8, the 200000-byte line and the 9-byte line of y's are passed over and
    // counted, giving 2. The empty line and the final three, which has no line feed, are still
    // delivered.
    const auto skipped = files::forEachLine(file, 8, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two", "three"}));
    EXPECT_EQ(skipped, 2u);
    EXPECT_THROW(files::forEachLine(home.root() / "missing", 8, [](std::string_view) {}), FileReadError);
}

// Lines from an offset on, each with where it ends, until the reader is told to stop; and the
// line that ends at an offset, read backwards across the reader's pieces.
TEST(FileReaderTest, LinesFromAnOffsetAndTheLineEndingAtOne) {
    TempHome home;
    const fs::path file = home.root() / "journal";
    const std::string wide(100000, 'w');
    // The line feed after one sits at offset 3, so wide starts at 4 and its line feed is at
    // 100004. afterWide is therefore 100005, two ends at 100009 and three at 100015. tail runs on
    // to the file's end at 100019 with no line feed.
    writeRaw(file, "one\n" + wide + "\ntwo\nthree\ntail");
    files::RegularFile reader(file, SIZE_MAX);
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    // Each reported end is the offset just past the line feed. Returning false on two stops the
    // walk, so three and tail are never seen.
    reader.forEachLineFrom(4, 200000, [&](std::string_view line, std::uint64_t end) {
        lines.emplace_back(line, end);
        return line != "two";
    });
    const std::uint64_t afterWide = 4 + wide.size() + 1;
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::uint64_t>>{{wide, afterWide}, {"two", afterWide + 4}}));

    // An offset names a line only when the byte before it is a line feed. So 4 gives one, while 0
    // has nothing before it and 3 falls inside one. afterWide + 14 ends tail, which has no line
    // feed.
    const std::pair<std::uint64_t, std::optional<std::string>> cases[] = {
        {4, "one"},           {afterWide, wide},  {afterWide + 4, "two"}, {afterWide + 10, "three"},
        {0, std::nullopt},    {3, std::nullopt},  {afterWide + 14, std::nullopt} /* no line feed */,
        {afterWide + 15, std::nullopt} /* past the end */,
    };
    for (const auto& [end, line] : cases) EXPECT_EQ(reader.lineEndingAt(end, 200000), line) << end;
    // The 100000-byte wide line is longer than a limit of 1000, so no line is returned.
    EXPECT_EQ(reader.lineEndingAt(afterWide, 1000), std::nullopt) << "longer than the limit";
}

#ifdef WLFT_BINARY
// Each file a command reads whole, as a sparse file of 3 GiB under an address space of 1 GiB
// and as a FIFO: the command answers at once, with the reader's text where it fails.
TEST(FileReaderTest, EveryFileACommandReadsIsCappedAndNeverWaitedOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address checker cannot start under an address-space limit";
#endif
    TempHome home;
    const fs::path h = home.root() / "h";
    const fs::path root = h / ".wayloft";
    const fs::path repository = home.root() / "repository";
    const fs::path payload = home.root() / "payload";
    const std::string session = "0d9e2a41-7c55-4b0b-8c8f-1e7a9b3c2d10";
    fs::create_directories(repository);
    ASSERT_EQ(runProcess("/usr/bin/git", {"init", "-q", repository.string()}).status, 0);
    fs::create_directories(root / "engines/opencode/1.18.4");
    fs::create_directory_symlink("1.18.4", root / "engines/opencode/current");

    struct Case {
        fs::path file;
        std::vector<std::string> arguments;
        bool fails;  // the command reports the file; else it answers as without it
    };
    // The same state.json appears twice: bearings names its session and must fail on the file,
    // while threads must answer as if the file were absent.
    const Case cases[] = {
        {repository / "scripts/wayloft/instrumentation.json", {"orient", "deep", "--repo", repository.string(), "--yes"},
         true},
        {root / "continuity" / session / "state.json", {"bearings", "--session-id", session}, true},
        {root / "continuity" / session / "state.json", {"threads"}, false},
        {root / "config/navigator.json", {"config", "navigator"}, true},
        {root / "config/tutor.json", {"tutor", "status"}, true},
        {payload / "payload.json", {"distribution", "install", "--payload", payload.string()}, true},
        {root / "distribution.json", {"distribution", "status"}, false},
        {root / "engines/opencode/1.18.4/manifest.json", {"engine", "status"}, false},
        {root / "sessions/current.json", {"session", "status"}, false},
    };
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> shapes{
        {"is larger than 4 MiB", [](const fs::path& file) { sparse(file, std::uintmax_t{3} << 30); }},
        {"it is a FIFO, not a regular file.", [](const fs::path& file) { fifo(file); }},
    };
    for (const auto& c : cases) {
        for (const auto& [text, make] : shapes) {
            SCOPED_TRACE(c.arguments.front() + " " + c.file.filename().string() + ": " + text);
            // mkfifo fails when the path already exists, so the path is cleared before each shape
            // is made.
            fs::remove(c.file);
            make(c.file);
            // ulimit -v counts KiB, so 1048576 caps the address space at 1 GiB. Under sh -c the
            // first word after the script becomes $0, so exec replaces the shell with WLFT_BINARY
            // and passes the remaining words as its arguments, all under that cap.
            std::vector<std::string> arguments{"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", WLFT_BINARY};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            // The bound guards against a hang; an answer comes within milliseconds.
            auto result = runProcess("/bin/sh", arguments,
                                     {.environment = {{"WLFT_HOME", h.string()}, {"WLFT_OPENCODE_PATH", std::nullopt}},
                                      .workingDirectory = repository,
                                      .timeout = std::chrono::seconds(20)});
            // Opening a FIFO for reading blocks until a writer opens it, so a timeout means the
            // command waited on the FIFO.
            ASSERT_FALSE(result.timedOut);
            if (c.fails) {
                EXPECT_EQ(result.status, 1);
                // The size message has no "Could not read" prefix, matching the texts the reader
                // gave in the first test.
                const std::string expected =
                    text.starts_with("is larger") ? c.file.string() + " " + text : "Could not read " + c.file.string() + ": " + text;
                EXPECT_EQ(result.err, "wlft: " + expected + "\n");
            } else {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.err, "");
            }
            // Removed again so the next case using the same path, state.json here, starts without
            // it.
            fs::remove(c.file);
        }
    }
}

// The texts of files in the way: what the file is and where it is.
TEST(FileReaderTest, TextsNameTheFileAndWhatItIs) {
    TempHome home;
    const fs::path h = home.root() / "h";
    const fs::path skill = h / ".claude/skills/piped";
    const fs::path tutor = h / ".wayloft/config/tutor.json";
    const fs::path payload = home.root() / "payload";
    struct Case {
        std::function<void()> arrange;
        std::vector<std::string> arguments;
        int status;
        std::string out;  // a line of it
        std::string err;
    };
    // The FIFO skill is skipped with a line on standard output and exit 0, while the folder and
    // the JSON array each end the command with status 1.
    const Case cases[] = {
        {[&] { fifo(skill / "SKILL.md"); }, {"skills", "import", "claude"}, 0,
         "  skipped " + skill.string() + ": Could not read " + (skill / "SKILL.md").string() +
             ": it is a FIFO, not a regular file.\n",
         ""},
        {[&] { fs::create_directories(tutor); }, {"tutor", "status"}, 1, "",
         "wlft: Could not read " + tutor.string() + ": it is a folder, not a regular file.\n"},
        {[&] { writeRaw(payload / "payload.json", "[]"); }, {"distribution", "install", "--payload", payload.string()},
         1, "", "wlft: Invalid JSON in " + (payload / "payload.json").string() + ": an array, not an object\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        c.arrange();
        auto result = runProcess(WLFT_BINARY, c.arguments,
                                 {.environment = {{"WLFT_HOME", h.string()}}, .workingDirectory = home.root(),
                                  .timeout = std::chrono::seconds(20)});
        EXPECT_EQ(result.status, c.status);
        // Output is matched by substring, so an empty expected line always matches, since finding
        // an empty string returns 0.
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_EQ(result.err, c.err);
    }
}
#endif

}  // namespace
