/*
 * Exercises SessionReportStore's JSON-lines journal inside a temporary home. It covers where the
 * journal lives, and how single and batched appends create owner-only files, enforce the per-line
 * and per-file size limits, and rotate a full journal into archives. It also covers how reading
 * merges the journal with its archives while skipping damaged or repeated lines. makeEvent builds
 * the events, and eventWithLineLength pads the model name to hit exact byte counts at the limits.
 * Later cases change the files between two appends of a kept-open Appender, and run several child
 * processes against one journal to check that only whole lines remain.
 */
#include "core/records/session_report_store.hpp"

#include "core/format/json.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Events built here differ only in model and prompt tokens; each call draws a fresh random id, so
// two events built alike still count as distinct for the reader.
SessionReportEvent makeEvent(const std::string& model = "gpt-4o", std::int64_t prompt = 10) {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.source = "cli";
    event.sessionID = "9B2E0C9E-7F5C-4C59-9B43-3B4B5F0C2E11";
    event.record.timestamp = *dates::parseIso8601("2026-03-01T12:00:00Z");
    event.record.model = model;
    event.record.promptTokens = prompt;
    event.record.completionTokens = 5;
    event.record.durationSeconds = 0.5;
    event.record.path = "/v1/messages";
    return event;
}

using testing::lines;
using testing::readAll;
using testing::writeRaw;

// Pads the model name so that the encoded line (line feed included) has exactly `bytes` bytes.
SessionReportEvent eventWithLineLength(std::size_t bytes) {
    auto event = makeEvent("m");
    // base is the full line size, line feed included, with a one-character model. The new model
    // has 1 + bytes - base characters, so the line grows by bytes - base: if base were 200 and
    // bytes 600, the model gets 401 characters and the line reaches 600.
    const auto base = event.encodedLine().size() + 1;
    event.record.model = std::string(1 + bytes - base, 'm');
    EXPECT_EQ(event.encodedLine().size() + 1, bytes);
    return event;
}

class SessionReportStoreTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so journal is resolved after home exists; the first
    // test shows it then lies under home's data folder.
    testing::TempHome home;
    fs::path journal = SessionReportStore::defaultURL();
};

TEST_F(SessionReportStoreTest, DefaultLocationFollowsTheEnvironment) {
    EXPECT_EQ(journal, home.dataDir() / "Corvane" / "session-report.jsonl");
    // An empty override counts as unset, so the data-folder default still applies.
    home.setEnv("CORVANE_SESSION_REPORT_PATH", "");
    EXPECT_EQ(SessionReportStore::defaultURL(), home.dataDir() / "Corvane" / "session-report.jsonl");
    home.setEnv("CORVANE_SESSION_REPORT_PATH", std::nullopt);
    // With both variables unset, the location falls back to .local/share under the home folder.
    home.setEnv("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(SessionReportStore::defaultURL(), home.root() / "home" / ".local/share/Corvane/session-report.jsonl");
    // A non-empty override is used as given, even when relative.
    home.setEnv("CORVANE_SESSION_REPORT_PATH", "journal");
    EXPECT_EQ(SessionReportStore::defaultURL(), fs::path("journal"));
    const auto archive = SessionReportStore::freshArchiveURL("journal").string();
    // The archive name is the journal path, ".archive.", then 42 more characters, the length of a
    // 36-character UUID text plus ".jsonl" as in the archive names used further down.
    EXPECT_EQ(archive.rfind("journal.archive.", 0), 0u) << archive;
    EXPECT_EQ(archive.size(), std::string("journal.archive.").size() + 36 + 6);
}

TEST_F(SessionReportStoreTest, AppendCreatesPrivateFilesAndReadsBack) {
    const auto first = makeEvent("a");
    auto second = makeEvent("b");
    second.role = "navigator";
    SessionReportStore::append(first, journal);
    SessionReportStore::append(second, journal);

    // Both the journal and its lock file must be created with mode 0600, owner read and write
    // only.
    struct stat info {};
    ASSERT_EQ(::stat(journal.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(SessionReportStore::lockURL(journal).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto text = readAll(journal);
    const auto all = lines(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    // Lines are compact JSON with the id in upper case, and an absent role writes no key at all.
    EXPECT_EQ(all[0].find(' '), std::string::npos) << "compact";
    EXPECT_NE(all[0].find("\"id\":\"" + first.id.upper() + "\""), std::string::npos);
    EXPECT_EQ(all[0].find("\"role\""), std::string::npos) << "absent role leaves no key";

    // Reading gives the events back in file order and equal to what was appended, role included.
    EXPECT_EQ(SessionReportStore::readEvents(journal), (std::vector<SessionReportEvent>{first, second}));
}

TEST_F(SessionReportStoreTest, LineLimitIsInclusive) {
    // A 65537-byte line (line feed included) is dropped without an error and without creating the
    // file; a 65536-byte line is written whole, so the limit is inclusive.
    SessionReportStore::append(eventWithLineLength(65537), journal);
    EXPECT_FALSE(fs::exists(journal));
    const auto fits = eventWithLineLength(65536);
    SessionReportStore::append(fits, journal);
    EXPECT_EQ(fs::file_size(journal), 65536u);
    EXPECT_EQ(SessionReportStore::readEvents(journal), std::vector<SessionReportEvent>{fits});
}

TEST_F(SessionReportStoreTest, RotatesBeforeALineWouldPassTheSizeLimit) {
    // The filler brings the journal to 608 bytes under maximumFileBytes. A 600-byte line then ends
    // 8 bytes below the limit and is appended in place. A 700-byte line would pass the limit by
    // 92, so the journal is archived first and the new file holds only that line.
    const std::uint64_t start = SessionReportStore::maximumFileBytes - 608;
    // A journal of whole (unparseable but terminated) lines just under the limit.
    std::string filler;
    while (filler.size() < start) filler += std::string(std::min<std::uint64_t>(999, start - filler.size() - 1), 'x') + "\n";
    // The loop adds lines of at most 999 'x' plus a line feed and trims the last one, so the total
    // lands exactly on start.
    ASSERT_EQ(filler.size(), start);
    writeRaw(journal, filler);

    SessionReportStore::append(eventWithLineLength(600), journal);
    EXPECT_EQ(fs::file_size(journal), SessionReportStore::maximumFileBytes - 8);
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty());

    // The same filler is written again so the rotating case starts from the same size.
    writeRaw(journal, filler);
    const auto big = eventWithLineLength(700);
    SessionReportStore::append(big, journal);
    EXPECT_EQ(fs::file_size(journal), 700u);
    const auto archives = SessionReportStore::archiveURLs(journal);
    ASSERT_EQ(archives.size(), 1u);
    // The archive keeps the old journal byte for byte, under a name starting with the journal's
    // stem.
    EXPECT_EQ(fs::file_size(archives[0]), start);
    const auto name = archives[0].filename().string();
    EXPECT_EQ(name.rfind("session-report.archive.", 0), 0u);
    EXPECT_EQ(SessionReportStore::readEvents(journal), std::vector<SessionReportEvent>{big});
}

TEST_F(SessionReportStoreTest, BatchRotatesWhereTheLimitFallsAndMendsATornLineOnce) {
    // A torn line just under the limit: the first event fits after its line feed, the second does not.
    const std::uint64_t start = SessionReportStore::maximumFileBytes - 608;
    std::string filler;
    while (filler.size() < start - 1) filler += std::string(std::min<std::uint64_t>(999, start - 1 - filler.size() - 1), 'x') + "\n";
    // The trailing '{' leaves the journal without a final line feed.
    filler += "{";
    ASSERT_EQ(filler.size(), start);
    writeRaw(journal, filler);

    const auto first = eventWithLineLength(500);
    const auto second = eventWithLineLength(300);
    const auto third = makeEvent("third");
    // Mending adds one line feed (maximumFileBytes - 607). first, at 500 bytes, ends at
    // maximumFileBytes - 107 and stays. second, at 300 bytes, would end 193 past the limit, so
    // rotation falls between first and second, and third follows second in the new journal.
    SessionReportStore::append(std::vector<const SessionReportEvent*>{&first, &second, &third}, journal);

    const auto archives = SessionReportStore::archiveURLs(journal);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(readAll(archives[0]), filler + "\n" + first.encodedLine() + "\n");
    EXPECT_EQ(readAll(journal), second.encodedLine() + "\n" + third.encodedLine() + "\n");
    // Reading lists the journal before its archives, so first, now archived, comes last.
    EXPECT_EQ(SessionReportStore::readEvents(journal), (std::vector<SessionReportEvent>{second, third, first}));
}

TEST_F(SessionReportStoreTest, AKeptOpenAppenderFollowsWhatOthersDidMeanwhile) {
    // meddle changes the files between the two appends of one Appender; eventsAfter counts what
    // readEvents then finds across journal and archives.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> meddle;
        std::size_t eventsAfter;  // readable events once the second append is done
    };
    const auto other = makeEvent("other");
    // Another writer's event gives first, other and second. A torn line leaves first and second
    // readable. Archiving keeps first in the archive and second in a new journal. Reset or folder
    // removal leaves only second, and a replaced lock file leaves both.
    const std::vector<Case> cases = {
        {"another writer appends", [&](const fs::path& j) { SessionReportStore::append(other, j); }, 3},
        {"another writer leaves a torn line", [](const fs::path& j) { std::ofstream(j, std::ios::app) << "{\"id\":"; }, 2},
        {"the journal is archived",
         [](const fs::path& j) { fs::rename(j, SessionReportStore::freshArchiveURL(j)); }, 2},
        {"the journal is reset", [](const fs::path& j) { SessionReportStore::reset(j); }, 1},
        {"the folder is removed", [](const fs::path& j) { fs::remove_all(j.parent_path()); }, 1},
        {"the lock file is replaced",
         [](const fs::path& j) {
             fs::remove(SessionReportStore::lockURL(j));
             writeRaw(SessionReportStore::lockURL(j), "");
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so the Appender itself has to create everything.
        fs::remove_all(journal.parent_path());
        SessionReportStore::Appender appender(journal);
        const auto first = makeEvent("first");
        const auto second = makeEvent("second");
        appender.append({&first});
        c.meddle(journal);
        appender.append({&second});
        const auto events = SessionReportStore::readEvents(journal);
        EXPECT_EQ(events.size(), c.eventsAfter);
        // The second event went into the active journal, as a whole line of its own.
        const auto active = lines(readAll(journal));
        ASSERT_FALSE(active.empty());
        EXPECT_EQ(active.back(), second.encodedLine());
        EXPECT_EQ(readAll(journal).back(), '\n');
        // Whatever happened between the appends, the journal written last is still owner
        // read/write only.
        EXPECT_EQ(fs::status(journal).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(SessionReportStoreTest, TornLastLineGetsItsLineFeedBeforeTheNextEvent) {
    const auto before = makeEvent("before");
    // The journal ends in a fragment with no line feed.
    writeRaw(journal, before.encodedLine() + "\n{\"id\":\"torn");
    const auto after = makeEvent("after");
    SessionReportStore::append(after, journal);
    const auto all = lines(readAll(journal));
    // Append puts a line feed before its own line, so the fragment stays a separate, unreadable
    // line instead of merging with the new event.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], "{\"id\":\"torn");
    EXPECT_EQ(SessionReportStore::readEvents(journal), (std::vector<SessionReportEvent>{before, after}));
}

TEST_F(SessionReportStoreTest, ReaderSkipsEmptyInvalidOverLongAndDuplicatedLines) {
    const auto a = makeEvent("a");
    const auto b = makeEvent("b");
    auto sameIdOtherContent = b;
    sameIdOtherContent.record.model = "changed";
    // lowerId is a's exact line with the id rewritten in lower case.
    auto lowerId = a.encodedLine();
    const auto upper = a.id.upper();
    lowerId.replace(lowerId.find(upper), upper.size(), a.id.lower());
    // The reader must skip the empty line, the invalid JSON, the 70000-byte line, the JSON array,
    // the lower-case copy of a and the last line that reuses b's id with other content. Ids match
    // regardless of letter case, and the first line for an id wins.
    writeRaw(journal, a.encodedLine() + "\n\n{not json\n" + std::string(70000, 'z') + "\n" + "[1,2]\n" +
                          lowerId + "\n" + b.encodedLine() + "\n" + sameIdOtherContent.encodedLine());
    EXPECT_EQ(SessionReportStore::readEvents(journal), (std::vector<SessionReportEvent>{a, b}));
}

TEST_F(SessionReportStoreTest, ArchivesAreReadInNameOrderAfterTheJournal) {
    const auto dir = journal.parent_path();
    const auto inJournal = makeEvent("journal");
    const auto inBoth = makeEvent("both");
    const auto inFirst = makeEvent("first");
    const auto inPlain = makeEvent("plain");
    writeRaw(journal, inJournal.encodedLine() + "\n" + inBoth.encodedLine() + "\n");
    writeRaw(dir / "session-report.archive.jsonl", inPlain.encodedLine() + "\n");
    writeRaw(dir / "session-report.archive.00000000-0000-4000-8000-000000000000.jsonl",
             inFirst.encodedLine() + "\n" + inBoth.encodedLine());
    writeRaw(dir / "session-report.archive.1.txt", makeEvent("ignored").encodedLine() + "\n");
    writeRaw(dir / ".session-report.archive.x.jsonl", makeEvent("hidden").encodedLine() + "\n");

    // Only names with the archive prefix ending in ".jsonl" count, so the ".txt" file and the
    // dot-prefixed file are ignored. In name order the UUID-named archive ('0') precedes
    // "archive.jsonl" ('j').
    const auto archives = SessionReportStore::archiveURLs(journal);
    ASSERT_EQ(archives.size(), 2u);
    EXPECT_EQ(archives.back().filename(), "session-report.archive.jsonl");
    // inBoth appears once, from the journal; its unterminated copy in the first archive is skipped
    // as a duplicate.
    EXPECT_EQ(SessionReportStore::readEvents(journal),
              (std::vector<SessionReportEvent>{inJournal, inBoth, inFirst, inPlain}));
}

TEST_F(SessionReportStoreTest, MissingFolderReadsNothingAndCreatesNothing) {
    const auto elsewhere = home.root() / "nowhere" / "session-report.jsonl";
    EXPECT_TRUE(SessionReportStore::readEvents(elsewhere).empty());
    // Reset on a missing folder neither fails nor creates the folder.
    SessionReportStore::reset(elsewhere);
    EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
}

TEST_F(SessionReportStoreTest, ResetRemovesJournalAndArchivesButKeepsTheLock) {
    SessionReportStore::append(makeEvent(), journal);
    // An archive written by hand beside the journal.
    writeRaw(SessionReportStore::freshArchiveURL(journal), makeEvent().encodedLine() + "\n");
    const auto unrelated = journal.parent_path() / "notes.txt";
    writeRaw(unrelated, "keep");
    SessionReportStore::reset(journal);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty());
    // Reset deletes only the journal and its archives; the lock file and unrelated files in the
    // folder remain.
    EXPECT_TRUE(fs::exists(SessionReportStore::lockURL(journal)));
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(SessionReportStoreTest, FolderOrLinkInThePlaceOfTheJournalIsRefusedAndNothingIsLost) {
    const auto kept = makeEvent("kept");
    const auto target = home.root() / "elsewhere.jsonl";
    writeRaw(target, kept.encodedLine() + "\n");
    fs::create_directories(journal.parent_path());
    // A symbolic link stands in the journal's place, pointing at a file that already holds an
    // event.
    fs::create_symlink(target, journal);
    // Append throws FileError instead of writing through the link, so the linked file keeps its
    // one line.
    EXPECT_THROW(SessionReportStore::append(makeEvent("new"), journal), files::FileError);
    EXPECT_EQ(readAll(target), kept.encodedLine() + "\n");

    fs::remove(journal);
    // A directory in the journal's place is refused the same way and left as it is.
    fs::create_directory(journal);
    EXPECT_THROW(SessionReportStore::append(makeEvent("new"), journal), files::FileError);
    EXPECT_TRUE(fs::is_directory(journal));
}

TEST_F(SessionReportStoreTest, LineReaderHandsOverLinesAsWritten) {
    const auto file = home.root() / "lines.txt";
    // forEachLine keeps the carriage return and hands over empty lines. It passes a 65536-byte
    // line, reports a 65537-byte one as nullopt rather than skipping it, and yields a last line
    // that has no line feed.
    writeRaw(file, "a\r\n\n" + std::string(65536, 'b') + "\n" + std::string(65537, 'c') + "\nlast");
    std::vector<std::optional<std::string>> seen;
    SessionReportStore::forEachLine(file, [&](std::optional<std::string_view> line) {
        seen.push_back(line ? std::optional<std::string>(std::string(*line)) : std::nullopt);
    });
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "a\r");
    EXPECT_EQ(seen[1], "");
    EXPECT_EQ(seen[2]->size(), 65536u);
    EXPECT_EQ(seen[3], std::nullopt);
    EXPECT_EQ(seen[4], "last");
}

TEST_F(SessionReportStoreTest, ConcurrentProcessesLeaveOnlyWholeLines) {
    constexpr int processes = 6;
    constexpr int eventsEach = 60;
    // Each child appends 60 events with models of 1 to 3000 characters; for p = 1 and i = 2 the
    // length is 1 + (194 + 331) % 3000 = 526. Every child must exit with status 0.
    const auto statuses = testing::runInChildren(processes, [&](int p) {
        for (int i = 0; i < eventsEach; ++i) {
            // Lines of very different sizes make interleaving visible.
            SessionReportStore::append(makeEvent(std::string(1 + (i * 97 + p * 331) % 3000, 'a' + p)), journal);
        }
    });
    EXPECT_EQ(statuses, std::vector<int>(processes, 0));
    const auto text = readAll(journal);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::set<std::string> ids;
    for (const auto& line : lines(text)) {
        const auto event = SessionReportEvent::decodeLine(line);
        ASSERT_TRUE(event) << line.substr(0, 80);
        ids.insert(event->id.upper());
    }
    // Every line decoded and 6 × 60 = 360 distinct ids remain, so no event was lost, split or
    // merged.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(processes * eventsEach));
}

}  // namespace
}  // namespace corvane
