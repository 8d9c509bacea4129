#include "core/records/session_history_archive.hpp"

#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/records/session_report_store.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

SessionReportEvent makeEvent(const std::string& model = "gpt-4o") {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.source = "wayloft";
    event.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    event.role = "lead";
    event.record.timestamp = *dates::parseIso8601("2026-03-01T12:00:00Z");
    event.record.model = model;
    event.record.promptTokens = 10;
    event.record.completionTokens = 5;
    event.record.durationSeconds = 0.5;
    event.record.path = "/v1/messages";
    event.record.providerReportedCostUSD = 0.01;
    return event;
}

using testing::lines;
using testing::readAll;
using testing::writeRaw;

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part + "\n";
    return text;
}

// A snapshot of every file in a folder, to show that nothing changed.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) contents[entry.path().filename()] = readAll(entry.path());
    return contents;
}

std::string footer(std::int64_t count, const std::string& digest) {
    return json::write(boost::json::object{{"eventCount", count}, {"sha256", digest}}, {false, true, true, true});
}

class SessionHistoryArchiveTest : public ::testing::Test {
protected:
    testing::TempHome home;
    fs::path journal = SessionReportStore::defaultURL();
    fs::path backup = home.root() / "history.cvhistory";

    std::vector<SessionReportEvent> seed(int count) {
        std::vector<SessionReportEvent> events;
        for (int i = 0; i < count; ++i) {
            events.push_back(makeEvent("model-" + std::to_string(i)));
            SessionReportStore::append(events.back(), journal);
        }
        return events;
    }

    SessionHistoryArchiveError refusalOf(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const SessionHistoryArchiveError& error) {
            return error;
        }
        ADD_FAILURE() << "no refusal";
        return SessionHistoryArchiveError::unsafeDestination();
    }
};

TEST_F(SessionHistoryArchiveTest, ExportWritesHeaderSortedEventsAndFooter) {
    const auto events = seed(3);
    EXPECT_EQ(SessionHistoryArchive::exportHistory(backup, journal), 3);
    const auto text = readAll(backup);
    const auto all = lines(text);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], R"({"format":"corvane.session-history","metadataOnly":true,"version":1})");
    std::string eventBytes;
    for (int i = 1; i <= 3; ++i) {
        eventBytes += all[i] + "\n";
        EXPECT_EQ(all[i].rfind("{\"id\":", 0), 0u) << "sorted keys start with id";
        EXPECT_LT(all[i].find("\"record\":{\"completionTokens\""), all[i].size()) << "nested keys sorted too";
    }
    EXPECT_EQ(all[4], footer(3, sha256Hex(eventBytes)));
    EXPECT_EQ(text.back(), '\n');
    struct stat info {};
    ::stat(backup.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SessionHistoryArchiveTest, EmptyOrMissingJournalExportsTwoLines) {
    EXPECT_EQ(SessionHistoryArchive::exportHistory(backup, journal), 0);
    EXPECT_EQ(lines(readAll(backup)).at(1), footer(0, sha256Hex("")));
    EXPECT_TRUE(fs::exists(SessionReportStore::lockURL(journal)));
}

TEST_F(SessionHistoryArchiveTest, ExportThenMergeIntoTheSameJournalIsAllDuplicates) {
    const auto events = seed(4);
    // The same event in an archive as well: exported once, no error.
    SessionReportStore::append(events[0], SessionReportStore::freshArchiveURL(journal));
    EXPECT_EQ(SessionHistoryArchive::exportHistory(backup, journal), 4);
    const auto before = folderContents(journal.parent_path());

    const auto preview = SessionHistoryArchive::merge(backup, journal, false);
    EXPECT_EQ(preview, (SessionHistoryImportPreview{0, 4, 0, 0}));
    EXPECT_TRUE(preview.canImport());
    EXPECT_EQ(folderContents(journal.parent_path()), before) << "nothing written";
}

TEST_F(SessionHistoryArchiveTest, MergeWritesANewArchiveAndNeverTouchesTheActiveJournal) {
    const auto source = home.root() / "other" / "session-report.jsonl";
    std::vector<SessionReportEvent> incoming;
    for (int i = 0; i < 3; ++i) {
        incoming.push_back(makeEvent("incoming-" + std::to_string(i)));
        SessionReportStore::append(incoming.back(), source);
    }
    ASSERT_EQ(SessionHistoryArchive::exportHistory(backup, source), 3);
    const auto local = seed(2);
    const auto journalBefore = readAll(journal);

    EXPECT_EQ(SessionHistoryArchive::previewImport(backup, journal), (SessionHistoryImportPreview{3, 0, 0, 0}));
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty()) << "a preview writes nothing";

    EXPECT_EQ(SessionHistoryArchive::merge(backup, journal, false), (SessionHistoryImportPreview{3, 0, 0, 0}));
    EXPECT_EQ(readAll(journal), journalBefore);
    const auto archives = SessionReportStore::archiveURLs(journal);
    ASSERT_EQ(archives.size(), 1u);
    const auto archiveLines = lines(readAll(archives[0]));
    ASSERT_EQ(archiveLines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(archiveLines[i], SessionHistoryArchive::encodeSorted(incoming[i]));
    for (const auto& entry : fs::directory_iterator(journal.parent_path())) {
        EXPECT_EQ(entry.path().extension(), entry.path().filename() == "session-report.jsonl.lock" ? ".lock" : ".jsonl")
            << "no temporary left behind: " << entry.path();
    }

    auto expected = local;
    expected.insert(expected.end(), incoming.begin(), incoming.end());
    EXPECT_EQ(SessionReportStore::readEvents(journal), expected);
    EXPECT_EQ(SessionHistoryArchive::merge(backup, journal, false), (SessionHistoryImportPreview{0, 3, 0, 0}));
    EXPECT_EQ(SessionReportStore::archiveURLs(journal).size(), 1u) << "merging twice adds nothing";
}

TEST_F(SessionHistoryArchiveTest, ExportRefusesConflictsAndInvalidLinesWithTheirCounts) {
    const auto events = seed(2);
    auto conflicting = events[1];
    conflicting.record.promptTokens = 999;
    SessionReportStore::append(conflicting, SessionReportStore::freshArchiveURL(journal));
    const auto refusal = refusalOf([&] { SessionHistoryArchive::exportHistory(backup, journal); });
    EXPECT_EQ(refusal.kind(), SessionHistoryArchiveError::Kind::rejected);
    EXPECT_STREQ(refusal.what(), "History was not changed: 1 conflicting and 0 invalid records.");
    EXPECT_FALSE(fs::exists(backup));

    SessionReportStore::reset(journal);
    seed(1);
    std::ofstream(journal, std::ios::app) << "\n{broken\n";
    EXPECT_STREQ(refusalOf([&] { SessionHistoryArchive::exportHistory(backup, journal); }).what(),
                 "History was not changed: 0 conflicting and 1 invalid records.");
}

TEST_F(SessionHistoryArchiveTest, EventsTheReaderAcceptsCanStillBeInvalidForBackup) {
    const std::vector<std::pair<const char*, std::function<void(SessionReportEvent&)>>> cases{
        {"schema 3", [](auto& e) { e.schemaVersion = 3; }},
        {"empty source", [](auto& e) { e.source = ""; }},
        {"empty session", [](auto& e) { e.sessionID = ""; }},
        {"negative tokens", [](auto& e) { e.record.completionTokens = -1; }},
        {"negative cache tokens", [](auto& e) { e.record.promptCacheMissTokens = -5; }},
        {"negative cost", [](auto& e) { e.record.providerReportedCostUSD = -0.5; }},
        {"negative duration", [](auto& e) { e.record.durationSeconds = -1; }},
        {"huge duration", [](auto& e) { e.record.durationSeconds = 1e17; }},
        {"negative receipt tokens",
         [](auto& e) {
             e.record.serverToolCalls = std::vector<TutorServerToolReceipt>{
                 {"c", "advisor", "ok", std::nullopt, -3, std::nullopt, std::nullopt}};
         }},
    };
    for (const auto& [name, change] : cases) {
        SessionReportStore::reset(journal);
        auto event = makeEvent();
        change(event);
        SessionReportStore::append(event, journal);
        EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 1u) << name;
        EXPECT_STREQ(refusalOf([&] { SessionHistoryArchive::exportHistory(backup, journal); }).what(),
                     "History was not changed: 0 conflicting and 1 invalid records.")
            << name;
    }
}

TEST_F(SessionHistoryArchiveTest, AnEventWithAFractionOfASecondIsInvalidOnBothSides) {
    // The journal reader accepts it, but a backup or a merged archive holds whole seconds.
    auto fractional = json::parse(makeEvent().encodedLine({})).as_object();
    fractional["record"].as_object()["timestamp"] = "2026-03-01T12:00:00.250Z";
    const auto line = json::write(fractional);
    ASSERT_EQ(SessionReportEvent::decodeLine(line)->record.timestamp,
              *dates::parseIso8601("2026-03-01T12:00:00Z") + std::chrono::milliseconds(250));

    writeRaw(journal, line + "\n");
    EXPECT_EQ(SessionReportStore::readEvents(journal).size(), 1u);
    EXPECT_STREQ(refusalOf([&] { SessionHistoryArchive::exportHistory(backup, journal); }).what(),
                 "History was not changed: 0 conflicting and 1 invalid records.");

    SessionReportStore::reset(journal);
    const std::string header = R"({"format":"corvane.session-history","metadataOnly":true,"version":1})";
    const auto fractionalLine = json::write(fractional, {false, true, true, true});
    writeRaw(backup, join({header, fractionalLine, footer(1, sha256Hex(fractionalLine + "\n"))}));
    EXPECT_EQ(SessionHistoryArchive::previewImport(backup, journal), (SessionHistoryImportPreview{0, 0, 0, 1}));
    EXPECT_STREQ(refusalOf([&] { SessionHistoryArchive::merge(backup, journal, false); }).what(),
                 "History was not changed: 0 conflicting and 1 invalid records.");
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty());
}

TEST_F(SessionHistoryArchiveTest, TamperedBackupsAreRefusedAndNothingChanges) {
    const auto source = home.root() / "other" / "session-report.jsonl";
    for (int i = 0; i < 3; ++i) SessionReportStore::append(makeEvent("x" + std::to_string(i)), source);
    SessionHistoryArchive::exportHistory(backup, source);
    const auto good = lines(readAll(backup));
    ASSERT_EQ(good.size(), 5u);
    std::string upperDigest = json::parse(good[4]).at("sha256").as_string().c_str();
    for (auto& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto tamperedEvent = json::parse(good[2]).as_object();
    tamperedEvent["record"].as_object()["promptTokens"] = 1;

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::int64_t invalid;
    };
    const std::vector<Case> cases{
        {"upper-case digest", {good[0], good[1], good[2], good[3], footer(3, upperDigest)}, 1},
        {"count off by one", {good[0], good[1], good[2], good[3], footer(4, json::parse(good[4]).at("sha256").as_string().c_str())}, 1},
        {"event changed", {good[0], good[1], json::write(tamperedEvent, {false, true, true, true}), good[3], good[4]}, 1},
        {"empty line inside", {good[0], good[1], "", good[2], good[3], good[4]}, 1},
        {"line after footer", {good[0], good[1], good[2], good[3], good[4], good[1]}, 1},
        {"first line not the header", {R"({"format":"other","metadataOnly":true,"version":1})", good[1], good[2], good[3], good[4]}, 1},
        {"missing footer", {good[0], good[1], good[2], good[3]}, 1},
        {"wrong version", {R"({"format":"corvane.session-history","metadataOnly":true,"version":2})", good[1], good[2], good[3], good[4]}, 1},
    };
    seed(2);
    const auto before = folderContents(journal.parent_path());
    for (const auto& c : cases) {
        writeRaw(backup, join(c.lines));
        const auto preview = SessionHistoryArchive::previewImport(backup, journal);
        EXPECT_EQ(preview.invalidRecords, c.invalid) << c.name;
        EXPECT_FALSE(preview.canImport()) << c.name;
        const auto refusal = refusalOf([&] { SessionHistoryArchive::merge(backup, journal, false); });
        EXPECT_EQ(refusal.preview(), preview) << c.name;
        EXPECT_EQ(std::string(refusal.what()),
                  "History was not changed: 0 conflicting and " + std::to_string(c.invalid) + " invalid records.")
            << c.name;
        EXPECT_EQ(folderContents(journal.parent_path()), before) << c.name;
    }
}

TEST_F(SessionHistoryArchiveTest, ConflictingEventIsShownByADryRunAndRefusedByTheMerge) {
    const auto events = seed(2);
    SessionHistoryArchive::exportHistory(backup, journal);
    SessionReportStore::reset(journal);
    auto changed = events[0];
    changed.record.model = "changed";
    SessionReportStore::append(changed, journal);
    const auto preview = SessionHistoryArchive::merge(backup, journal, true);
    EXPECT_EQ(preview, (SessionHistoryImportPreview{1, 0, 1, 0}));
    EXPECT_FALSE(preview.canImport());
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty());
    EXPECT_STREQ(refusalOf([&] { SessionHistoryArchive::merge(backup, journal, false); }).what(),
                 "History was not changed: 1 conflicting and 0 invalid records.");
    EXPECT_TRUE(SessionReportStore::archiveURLs(journal).empty());
}

TEST_F(SessionHistoryArchiveTest, UnsafeDestinationsAreRefusedBeforeTheJournalIsTouched) {
    seed(1);
    const auto dir = journal.parent_path();
    const auto existingArchive = SessionReportStore::freshArchiveURL(journal);
    SessionReportStore::append(makeEvent(), existingArchive);
    const auto linkToArchive = home.root() / "link.cvhistory";
    fs::create_symlink(existingArchive, linkToArchive);
    const auto linkedFolder = home.root() / "linked";
    fs::create_directory_symlink(dir, linkedFolder);

    const std::vector<fs::path> refused{
        journal,
        dir / "session-report.jsonl.lock",
        dir / "session-report.archive.jsonl",
        dir / "session-report.archive.mine.jsonl",
        dir / "sub" / ".." / "session-report.jsonl",
        linkToArchive,
        linkedFolder / "session-report.jsonl",
        linkedFolder / "session-report.archive.new.jsonl",
    };
    const auto before = folderContents(dir);
    for (const auto& destination : refused) {
        const auto refusal = refusalOf([&] { SessionHistoryArchive::exportHistory(destination, journal); });
        EXPECT_EQ(refusal.kind(), SessionHistoryArchiveError::Kind::unsafeDestination) << destination;
        EXPECT_STREQ(refusal.what(), "Choose a backup destination outside the session journal and its archive filenames.");
    }
    EXPECT_EQ(folderContents(dir), before);

    const auto elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    for (const char* name : {"session-report.jsonl", "session-report.archive.jsonl", "session-report.jsonl.lock"}) {
        EXPECT_EQ(SessionHistoryArchive::exportHistory(elsewhere / name, journal), 2) << name;
    }
    EXPECT_EQ(SessionHistoryArchive::exportHistory(dir / "backup.cvhistory", journal), 2);
}

TEST_F(SessionHistoryArchiveTest, MissingDestinationFolderFailsAndAnEarlierBackupSurvivesAFailure) {
    seed(1);
    EXPECT_THROW(SessionHistoryArchive::exportHistory(home.root() / "missing" / "b.cvhistory", journal), files::FileError);
    SessionHistoryArchive::exportHistory(backup, journal);
    const auto earlier = readAll(backup);
    std::ofstream(journal, std::ios::app) << "{broken\n";
    EXPECT_THROW(SessionHistoryArchive::exportHistory(backup, journal), SessionHistoryArchiveError);
    EXPECT_EQ(readAll(backup), earlier);
}

TEST(SessionHistoryImportPreview, JsonNeedsAllFourCounts) {
    const SessionHistoryImportPreview preview{1, 2, 3, 4};
    EXPECT_EQ(SessionHistoryImportPreview::fromJson(preview.toJson()), preview);
    EXPECT_FALSE(preview.toJson().as_object().contains("canImport"));
    EXPECT_EQ(SessionHistoryImportPreview::fromJson(boost::json::object{{"newEvents", 1}}), std::nullopt);
}

}  // namespace
}  // namespace corvane
