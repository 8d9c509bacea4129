// `corvane sessions export` and `corvane sessions import` between two journals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/format/json.hpp"
#include "core/records/session_report_store.hpp"
#include "journal_fixture.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::journalEvent;
using testing::readAll;
using testing::writeEvents;

// Runs `corvane sessions export` and `sessions import` between two journals in a temporary home,
// with CORVANE_SESSION_REPORT_PATH choosing which journal a run uses. Export writes a header, the
// deduplicated events and a footer. Import previews unless given --yes without --dry-run, skips
// duplicates, and refuses to merge when any record conflicts or is invalid, leaving the target
// history byte-for-byte unchanged. Export also refuses destinations that are journal files or
// links, and journals that are not regular files, writing nothing in either case.
constexpr const char* importHint =
    "\n  Hint: Use --dry-run to inspect the backup. Existing history is preserved if validation fails.\n";
// Expected for each refused destination: the journal, its lock, archive file names and a symlink.
// It carries no hint.
constexpr const char* destinationMessage =
    "Error [E061]: Choose a backup destination outside the session journal and its archive filenames.\n";

class SessionsBackupCommandTest : public ::testing::Test {
protected:
    // Sets up three events spread over the journal and its archive.
    SessionsBackupCommandTest() {
        // Three events over the journal and an archive, one of them in both.
        events = {journalEvent("cli", "s1", "2026-03-01T10:00:00Z"), journalEvent("cli", "s1", "2026-03-01T10:00:01Z"),
                  journalEvent("wayloft", "s2", "2026-03-01T10:00:02Z")};
        // events[1] sits in both the journal and the archive, so an export deduplicates it and
        // holds 3 events.
        writeEvents(testing::journalPath(), {events[0], events[1]});
        writeEvents(testing::archivePath(), {events[1], events[2]});
        // Not created here; the first import into it has to create it.
        otherJournal = home.root() / "other" / "session-report.jsonl";
    }

    // The working directory is the home root, so a relative --output or --input resolves there.
    testing::ProcessResult run(const std::vector<std::string>& arguments, const fs::path& journal) {
        testing::ProcessOptions options;
        options.environment = {{"CORVANE_SESSION_REPORT_PATH", journal.string()}};
        options.workingDirectory = home.root();
        return testing::runCorvane(arguments, options);
    }
    testing::ProcessResult here(const std::vector<std::string>& arguments) {
        return run(arguments, testing::journalPath());
    }
    testing::ProcessResult there(const std::vector<std::string>& arguments) { return run(arguments, otherJournal); }

    testing::TempHome home;
    std::vector<SessionReportEvent> events;
    fs::path otherJournal;
};

TEST_F(SessionsBackupCommandTest, ExportThenImportPreviewsMergesAndSkipsDuplicates) {
    // Exports the journal in the temporary home.
    auto result = here({"sessions", "export", "--output", "backup.cvhistory"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The relative output name resolved against the working directory.
    const auto backup = home.root() / "backup.cvhistory";
    EXPECT_EQ(result.out, "Exported 3 metadata records to " + backup.string() +
                              ". Prompts, outputs, preferences and keys are excluded.\n");
    // 3 events plus a header and a footer give 5 lines.
    EXPECT_EQ(testing::lines(readAll(backup)).size(), 5u) << "header, three events, footer";

    // Exporting to the same name again succeeds, replacing the earlier file.
    const auto json = json::parse(here({"sessions", "export", "--output", "backup.cvhistory", "--json"}).out);
    EXPECT_EQ(json.at("command"), "sessions export");
    EXPECT_EQ(json.at("data"), json::parse(R"({"output":")" + backup.string() + R"(","events":3,"metadataOnly":true})"));

    // Only --input, or --dry-run with --yes: a preview that writes nothing.
    result = there({"sessions", "import", "--input", backup.string()});
    // A preview only, written by the import without --yes.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "Preview: 3 new, 0 duplicate, 0 conflicting, 0 invalid records.\n"
              "Nothing imported. Run again with --yes to merge.\n");
    // --dry-run wins over --yes.
    const auto preview = json::parse(there({"sessions", "import", "--input", "backup.cvhistory", "--yes", "--dry-run", "--json"}).out);
    EXPECT_EQ(preview.at("command"), "sessions import");
    EXPECT_EQ(preview.at("data"),
              json::parse(R"({"dryRun":true,"canImport":true,"preview":{"newEvents":3,"duplicateEvents":0,)"
                          R"("conflictingEvents":0,"invalidRecords":0}})"));
    // No archive file was written by either preview.
    EXPECT_TRUE(SessionReportStore::archiveURLs(otherJournal).empty());

    result = there({"sessions", "import", "--input", "backup.cvhistory", "--yes"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Imported 3 new records; 0 duplicates skipped.\n");
    // A real import writes one archive file beside the other journal.
    ASSERT_EQ(SessionReportStore::archiveURLs(otherJournal).size(), 1u);
    EXPECT_EQ(SessionReportStore::readEvents(otherJournal).size(), 3u);

    // Re-importing the same backup finds all 3 events already present.
    result = there({"sessions", "import", "--input", "backup.cvhistory", "--yes"});
    EXPECT_EQ(result.out, "Imported 0 new records; 3 duplicates skipped.\n");
    // Nothing new to write, so no second archive file.
    EXPECT_EQ(SessionReportStore::archiveURLs(otherJournal).size(), 1u) << "no new file";
}

TEST_F(SessionsBackupCommandTest, ConflictsAndADamagedBackupBlockTheMerge) {
    // Exports the fixture's history first, so the backup holds all 3 events.
    ASSERT_EQ(here({"sessions", "export", "--output", "backup.cvhistory"}).status, 0);
    // The other journal holds the first event's id with other content.
    auto changed = events[0];
    // Same event id with one field changed, which counts as a conflict rather than a duplicate.
    changed.record.promptTokens = 999;
    writeEvents(otherJournal, {changed});
    const auto before = readAll(otherJournal);

    auto result = there({"sessions", "import", "--input", "backup.cvhistory"});
    // A preview succeeds even with conflicts; only the merge refuses.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Preview: 2 new, 0 duplicate, 1 conflicting, 0 invalid records.\n"
              "Nothing imported. Resolve the conflicts or use a valid backup.\n");
    // With --yes the import fails with E062 and appends the hint.
    result = there({"sessions", "import", "--input", "backup.cvhistory", "--yes"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              std::string("Error [E062]: History was not changed: 1 conflicting and 0 invalid records.") + importHint);
    result = there({"sessions", "import", "--input", "backup.cvhistory", "--yes", "--json"});
    EXPECT_EQ(result.status, 1);
    const auto error = json::parse(result.out).at("error");
    EXPECT_EQ(error.at("code"), "E062");
    // In JSON the hint becomes the suggestion field, without its prefix or newlines.
    EXPECT_EQ(error.at("suggestion"),
              "Use --dry-run to inspect the backup. Existing history is preserved if validation fails.");
    // The other journal is byte-for-byte unchanged, with no archive written.
    EXPECT_EQ(readAll(otherJournal), before);
    EXPECT_TRUE(SessionReportStore::archiveURLs(otherJournal).empty());

    // Without its footer the backup counts one invalid record.
    fs::remove(otherJournal);
    auto backupLines = testing::lines(readAll(home.root() / "backup.cvhistory"));
    // Drops the last line, the footer; the cut backup then counts 1 invalid record.
    backupLines.pop_back();
    std::string truncated;
    for (const auto& line : backupLines) truncated += line + "\n";
    testing::writeRaw(home.root() / "cut.cvhistory", truncated);
    const auto cut = json::parse(there({"sessions", "import", "--input", "cut.cvhistory", "--json"}).out);
    // A single invalid record is enough to forbid the import.
    EXPECT_EQ(cut.at("data").at("canImport"), false);
    EXPECT_EQ(cut.at("data").at("preview").at("invalidRecords"), 1);
    result = there({"sessions", "import", "--input", "cut.cvhistory", "--yes"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              std::string("Error [E062]: History was not changed: 0 conflicting and 1 invalid records.") + importHint);
    // The removed journal is not recreated by the refused import.
    EXPECT_FALSE(fs::exists(otherJournal));
    EXPECT_TRUE(SessionReportStore::archiveURLs(otherJournal).empty());

    // A backup that is not there: the platform's description, the same code and hint.
    result = there({"sessions", "import", "--input", "missing.cvhistory"});
    EXPECT_EQ(result.status, 1);
    // rfind at position 0 checks that the text starts with the prefix. The platform's wording
    // after it is not checked.
    EXPECT_EQ(result.err.rfind("Error [E062]: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(importHint), std::string::npos) << result.err;
}

TEST_F(SessionsBackupCommandTest, ExportRefusesJournalFilesAndLinksWritingNothing) {
    const auto folder = testing::journalPath().parent_path();
    const auto journalBytes = readAll(testing::journalPath());
    // The link's target does not exist; refusing the link must not create it.
    fs::create_symlink(home.root() / "elsewhere.cvhistory", home.root() / "link.cvhistory");
    // The journal, its lock file, an archive staging name, the archive and a symlink.
    const std::vector<fs::path> refused = {testing::journalPath(), SessionReportStore::lockURL(testing::journalPath()),
                                           folder / "session-report.archive.new.jsonl", testing::archivePath(),
                                           home.root() / "link.cvhistory"};
    for (const auto& destination : refused) {
        auto result = here({"sessions", "export", "--output", destination.string()});
        EXPECT_EQ(result.status, 1) << destination;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, destinationMessage) << destination;
        result = here({"sessions", "export", "--output", destination.string(), "--json"});
        EXPECT_EQ(result.status, 1);
        const auto error = json::parse(result.out).at("error").as_object();
        EXPECT_EQ(error.at("code"), "E061");
        // E061 has no suggestion, unlike E062.
        EXPECT_FALSE(error.contains("suggestion"));
    }
    EXPECT_EQ(readAll(testing::journalPath()), journalBytes);
    EXPECT_FALSE(fs::exists(folder / "session-report.archive.new.jsonl"));
    // Nothing was written through the link.
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere.cvhistory"));

    // A damaged journal line refuses the export and keeps an existing backup as it was.
    testing::writeRaw(home.root() / "kept.cvhistory", "earlier backup\n");
    // Appends a JSON line that is not an event, damaging the journal.
    std::ofstream(testing::journalPath(), std::ios::app) << "{\"not\":\"an event\"}\n";
    const auto result = here({"sessions", "export", "--output", "kept.cvhistory"});
    EXPECT_EQ(result.status, 1);
    // The same "History was not changed" wording as import, under export's E061.
    EXPECT_EQ(result.err, "Error [E061]: History was not changed: 0 conflicting and 1 invalid records.\n");
    // The earlier backup at the destination is left as it was.
    EXPECT_EQ(readAll(home.root() / "kept.cvhistory"), "earlier backup\n");
}

TEST_F(SessionsBackupCommandTest, ExportOfAJournalThatIsNotARegularFileFailsAndWritesNothing) {
    struct Case {
        const char* name;
        // make turns the journal path into something that is not a regular file.
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& journal) { fs::create_directories(journal); }, "it is a folder, not a regular file."},
        {"FIFO", [](const fs::path& journal) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); },
         "it is a FIFO, not a regular file."},
        {"device", [](const fs::path& journal) { fs::create_symlink("/dev/null", journal); },
         "it is a device, not a regular file."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A separate folder per case keeps the three journals apart.
        const auto journal = home.root() / testCase.name / "session-report.jsonl";
        fs::create_directories(journal.parent_path());
        testCase.make(journal);
        const auto destination = home.root() / (std::string(testCase.name) + ".cvhistory");
        auto result = run({"sessions", "export", "--output", destination.string()}, journal);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The message names the journal path and the kind of file found.
        EXPECT_EQ(result.err, "Error [E061]: Could not read the session journal " + journal.string() + ": " +
                                  testCase.reason + "\n");
        result = run({"sessions", "export", "--output", destination.string(), "--json"}, journal);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(json::parse(result.out).at("error").at("code"), "E061") << result.out;
        // The destination was never created.
        EXPECT_FALSE(fs::exists(destination));
    }
}

}  // namespace
}  // namespace corvane
