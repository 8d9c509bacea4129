// The journal beside a session's state: recovery from the state's cursor gives what a replay of
// the whole journal gives, and a journal compacted past its bound rebuilds the same state.
#include "continuity_fixture.hpp"

#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "support/child_process.hpp"
#include "support/small_tmpfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

namespace wayloft::testing {
namespace {

using corvane::testing::readAll;
using corvane::testing::writeRaw;

const Uuid kID = *Uuid::parse("3c1d7e52-8a4f-4b6e-9d2c-5f0a1b7e6c38");

ContinuityState withoutOffset(ContinuityState state) {
    state.erase("journal_offset");
    return state;
}

class ContinuityJournalTest : public ContinuityFixture {
protected:
    fs::path journalPath() const { return sessionFile(kID, "journal.jsonl"); }

    // One entry as every road makes it: lock, load and recover, change, append, save.
    void entry(int step) {
        store.withLock(kID, [&] {
            ContinuityState state = store.loadOrCreate(kID, "/r");
            appendStep(state, step);
            store.save(state, kID);
        });
    }
    // The change of entry `step`: evidence every other step, then intent, notes and metadata.
    void appendStep(ContinuityState& state, int step) {
        const std::string text = "step " + std::to_string(step);
        switch (step % 6) {
            case 0: case 2: case 4:
                store.appendRecord(state, kID, "evidence", {{"kind", "observation"}, {"text", text}});
                break;
            case 1: store.appendRecord(state, kID, "intent", {{"kind", "human_intent"}, {"text", text}}); break;
            case 3: store.appendRecord(state, kID, "notes", {{"kind", "interpretation"}, {"text", text}}); break;
            default:
                WayloftContinuityStore::bind(state, kID, WayloftHarness::zaz, text);
                state["navigator"] = boost::json::object{{"mode", "active"}, {"status", text}};
                store.appendRecord(state, kID, "metadata", {});
        }
    }
    // The entry a crash ended between its journal line and its save.
    void crashedEntry(int step) {
        ContinuityState state = store.loadOrCreate(kID, "/r");
        appendStep(state, step);
    }
    void appendJournal(const std::string& bytes) {
        const int fd = ::open(journalPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // Whether the state's offset ends the line of its cursor.
    bool offsetLeadsToCursor(const ContinuityState& state) const {
        const std::string bytes = readAll(journalPath());
        const auto* offset = state.if_contains("journal_offset");
        if (!offset || !offset->is_int64()) return false;
        const auto end = static_cast<std::size_t>(offset->as_int64());
        if (end == 0 || end > bytes.size() || bytes[end - 1] != '\n') return false;
        const std::size_t start = bytes.rfind('\n', end - 2) == std::string::npos ? 0 : bytes.rfind('\n', end - 2) + 1;
        const auto line = boost::json::parse(bytes.substr(start, end - 1 - start)).as_object();
        return line.at("id") == state.at("journal_cursor");
    }
};

// Whatever the files hold, reading from the cursor's offset gives what the whole journal gives,
// and the state it gives points at the end of its cursor's line: after a crash left lines
// behind the save, with older copies of the journal's own lines after or before the cursor,
// and with an offset or cursor the journal does not bear out.
TEST_F(ContinuityJournalTest, FromTheCursorsOffsetRecoveryGivesWhatTheWholeJournalGives) {
    // More evidence than a state keeps, and every kind of line.
    for (int step = 0; step < 170; ++step) entry(step);
    const std::string savedState = readAll(sessionFile(kID, "state.json"));
    const std::string savedJournal = readAll(journalPath());
    const auto lines = corvane::testing::lines(savedJournal);

    const auto setState = [&](const std::function<void(boost::json::object&)>& change) {
        auto state = boost::json::parse(savedState).as_object();
        change(state);
        writeState(kID, writeJSON(state, {.sortedKeys = true}));
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"saved after its last line", [] {}},
        {"one line after the save", [&] { crashedEntry(170); }},
        {"four lines after the save, metadata last",
         [&] {
             for (int step = 170; step < 174; ++step) crashedEntry(step);
         }},
        {"older copies after the cursor", [&] { appendJournal(lines[0] + "\n" + lines[7] + "\n" + lines.back() + "\n"); }},
        {"a line after the save, then older copies",
         [&] {
             crashedEntry(170);
             appendJournal(lines[3] + "\n");
         }},
        {"older copies before the journal", [&] { writeRaw(journalPath(), lines[0] + "\n" + lines[1] + "\n" + savedJournal); }},
        {"a torn line, then a line after the save",
         [&] {
             appendJournal(R"({"id":"torn","collection":"intent")");
             crashedEntry(171);
         }},
        {"the offset inside a line", [&] { setState([](auto& s) { s["journal_offset"] = s["journal_offset"].as_int64() - 10; }); }},
        {"the offset at an earlier line's end",
         [&] { setState([&](auto& s) { s["journal_offset"] = static_cast<std::int64_t>(lines[0].size() + 1); }); }},
        {"the offset past the journal", [&] { setState([](auto& s) { s["journal_offset"] = s["journal_offset"].as_int64() + 1000; }); }},
        {"the offset not a number", [&] { setState([](auto& s) { s["journal_offset"] = "12"; }); }},
        {"the cursor missing from the journal", [&] { setState([](auto& s) { s["journal_cursor"] = "gone"; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeState(kID, savedState);
        writeRaw(journalPath(), savedJournal);
        c.arrange();
        const ContinuityState loaded = store.loadState(kID);
        const ContinuityState fromCursor = store.recoverJournal(loaded, kID);
        const ContinuityState whole = store.recoverJournal(withoutOffset(loaded), kID);
        EXPECT_EQ(fromCursor, whole);
        EXPECT_EQ(fromCursor.at("evidence").as_array().size(), WayloftContinuityStore::kKeptRecords);
        EXPECT_TRUE(offsetLeadsToCursor(fromCursor));
    }
}

// A line after the last record whose identifier a line before it claimed is passed over by a
// whole replay; read again from that record's end it would be taken. The state recovery gives
// keeps no offset that leads there, so recovering it again changes nothing.
TEST_F(ContinuityJournalTest, ALineWhoseIdentifierWasClaimedBeforeIsNeverTakenOnALaterRead) {
    for (int step = 0; step < 12; ++step) entry(step);
    const std::string journal = readAll(journalPath());
    const std::string claim = R"({"id":"claimed","collection":"elsewhere","revision":1})";
    const std::string late =
        R"({"id":"claimed","collection":"intent","revision":100000,"at":"2030-01-01T00:00:00Z","text":"late"})";
    writeRaw(journalPath(), claim + "\n" + journal + late + "\n");
    ::unlink(sessionFile(kID, "state.json").c_str());

    const ContinuityState once = store.loadOrCreate(kID, "/r");
    EXPECT_EQ(store.recoverJournal(once, kID), once);
    for (const auto& record : once.at("intent").as_array()) EXPECT_NE(record.at("id"), "claimed");
    EXPECT_FALSE(once.contains("journal_offset"));
}

class ContinuityCompactionTest : public ContinuityJournalTest,
                                 public ::testing::WithParamInterface<int> {};

// Past its bound (here by older copies of its own lines), the journal is compacted at the next
// save to the lines of what the state holds; the state then rebuilds the same from the
// compacted journal by every road: from its cursor, from the whole journal, and without the
// state at all. The journal goes on from there as any other.
TEST_P(ContinuityCompactionTest, ACompactedJournalRebuildsTheStateItHolds) {
    const int steps = GetParam();
    for (int step = 0; step < steps; ++step) entry(step);
    const ContinuityState before = store.loadState(kID);

    const std::string own = readAll(journalPath());
    std::string copies;
    while (copies.size() <= files::kJournalBytes) copies += own;
    appendJournal(copies);

    ContinuityState state;
    store.withLock(kID, [&] {
        state = store.loadOrCreate(kID, "/r");
        store.save(state, kID);
    });
    const std::string compacted = readAll(journalPath());
    EXPECT_LT(compacted.size(), own.size()) << "the journal keeps only what the state holds";
    EXPECT_EQ(WayloftContinuityStore::shown(state), WayloftContinuityStore::shown(before));
    EXPECT_EQ(state.at("journal_offset"), compacted.size());
    EXPECT_EQ(store.loadState(kID), state);
    for (const auto& line : corvane::testing::lines(compacted)) EXPECT_NO_THROW(boost::json::parse(line));
    for (const auto& entry : fs::directory_iterator(store.sessionDirectory(kID)))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

    EXPECT_EQ(store.recoverJournal(store.loadState(kID), kID), state);
    EXPECT_EQ(store.recoverJournal(withoutOffset(store.loadState(kID)), kID), state);
    fs::remove(sessionFile(kID, "state.json"));
    EXPECT_EQ(store.loadOrCreate(kID, "/r"), state);

    store.save(state, kID);
    entry(steps + 1);
    const ContinuityState next = store.loadState(kID);
    fs::remove(sessionFile(kID, "state.json"));
    EXPECT_EQ(store.loadOrCreate(kID, "/r"), next);
}

// The last line a metadata line (12 steps) or a record (11), and more records than a state
// keeps (200).
INSTANTIATE_TEST_SUITE_P(Steps, ContinuityCompactionTest, ::testing::Values(12, 11, 200));

// A disk too full for the compacted journal: the entry that found it so fails naming the state
// file it could not write either, the old journal stays whole with the entry's record in it, and
// once there is room the next entry recovers that record and compacts.
TEST_F(ContinuityJournalTest, AFullDiskDuringCompactionLosesNothing) {
    constexpr int cannotIsolate = 77;
    fs::create_directories(store.sessionDirectory(kID));
    const fs::path report = temp.root() / "report";
    const int status = corvane::testing::runInChild([&] {
        if (!corvane::testing::mountSmallTmpfs(store.sessionDirectory(kID), "2m")) return cannotIsolate;
        // A thread of 80 intents whose journal has older history before them: past the
        // bound, but a stretch that takes no room. The state counts it in its offset.
        for (int i = 0; i < 80; ++i) {
            ContinuityState state = store.loadOrCreate(kID, "/r");
            store.appendRecord(state, kID, "intent", {{"kind", "human_intent"}, {"text", std::string(2000, 'i')}});
            store.save(state, kID);
        }
        const std::string own = readAll(journalPath());
        const auto history = static_cast<off_t>(files::kJournalBytes);
        writeRaw(journalPath(), "");
        if (::truncate(journalPath().c_str(), history) != 0) return 10;
        appendJournal("\n" + own);
        auto saved = savedState(kID);
        saved["journal_offset"] = saved["journal_offset"].as_int64() + history + 1;
        writeState(kID, writeJSON(saved, {.sortedKeys = true}));
        const std::uintmax_t journalBefore = fs::file_size(journalPath());

        // Room for a journal line, not for the compacted journal.
        const fs::path fill = store.sessionDirectory(kID) / "filler";
        const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::ftruncate(fd, static_cast<off_t>(fs::file_size(fill)) - (16 << 10));
        ::close(fd);

        ContinuityRecordRequest request;
        request.text = "written on a full disk";
        std::string error;
        try {
            store.record(kID, request);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        std::string result = error + "\n";
        result += std::to_string(fs::file_size(journalPath()) > journalBefore) + "\n";
        for (const auto& entry : fs::directory_iterator(store.sessionDirectory(kID)))
            if (entry.path().extension() == ".tmp") result += "left " + entry.path().filename().string() + "\n";

        fs::remove(fill);
        const boost::json::object read = store.read(kID).toJSON().as_object();
        const auto& intent = read.at("intent").as_array();
        result += std::to_string(intent.size()) + " " + std::string(intent.back().at("text").as_string()) + "\n";
        result += std::to_string(fs::file_size(journalPath()) < files::kJournalBytes) + "\n";
        writeRaw(report, result);
        return 0;
    });
    if (status == cannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(status, 0);
    const auto lines = corvane::testing::lines(readAll(report));
    ASSERT_EQ(lines.size(), 4u) << readAll(report);
    EXPECT_EQ(lines[0], "Unable to write " + sessionFile(kID, "state.json").string() + ": No space left on device");
    EXPECT_EQ(lines[1], "1") << "the record was journaled";
    EXPECT_EQ(lines[2], "80 written on a full disk");
    EXPECT_EQ(lines[3], "1") << "the journal was compacted once there was room";
}

}  // namespace
}  // namespace wayloft::testing
