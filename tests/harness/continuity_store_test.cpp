// The session files: migration, appending, saving and journal recovery.
#include "continuity_fixture.hpp"

#include "harness/core/continuity/journal_scan.hpp"
#include "harness/core/error.hpp"
#include "harness/core/json_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace wayloft::testing {
namespace {

using corvane::testing::fileMode;
using corvane::testing::readAll;
using corvane::testing::writeRaw;

// Parsed from upper case. Migration below writes logical_session_id in lower case, as lower() does
// elsewhere.
const Uuid kID = *Uuid::parse("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");

class ContinuityStoreTest : public ContinuityFixture {};

// Each layout loads as schema 2 in memory. worktree comes from repository, the logical id from the
// directory's UUID, revision is 0 and the collections are empty. engine_session_id becomes a
// single opencode binding whose attribution is the logical id.
TEST_F(ContinuityStoreTest, OldLayoutsMigrateOnLoad) {
    struct Case {
        const char* name;
        std::string json;
        std::string lastSeen;  // empty: the current time
    };
    const Case cases[] = {
        {"schema 1", R"({"schema_version":1,"repository":"/r","engine_session_id":"E","updated_at":"2026-03-01T10:00:00Z"})",
         "2026-03-01T10:00:00Z"},
        {"no schema", R"({"repository":"/r","engine_session_id":"E","updated_at":"2026-03-01T10:00:00Z"})",
         "2026-03-01T10:00:00Z"},
        {"no updated_at", R"({"schema_version":1,"repository":"/r","engine_session_id":"E"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeState(kID, c.json);
        ContinuityState state = store.loadState(kID);
        EXPECT_EQ(state.at("schema_version"), 2);
        EXPECT_EQ(state.at("worktree"), "/r");
        EXPECT_EQ(state.at("logical_session_id"), "a1b2c3d4-e5f6-4789-8abc-def012345678");
        EXPECT_EQ(state.at("revision"), 0);
        for (const char* key : {"evidence", "intent", "notes"}) EXPECT_TRUE(state.at(key).as_array().empty());
        const auto& bindings = state.at("harness_bindings").as_array();
        ASSERT_EQ(bindings.size(), 1u);
        const auto& binding = bindings[0].as_object();
        EXPECT_EQ(binding.at("harness"), "opencode");
        EXPECT_EQ(binding.at("session_id"), "E");
        EXPECT_EQ(binding.at("attribution_session_id"), "a1b2c3d4-e5f6-4789-8abc-def012345678");
        // Without updated_at, last_seen_at takes the current time. It is checked by length only:
        // 20 characters, as in 2026-03-01T10:00:00Z.
        if (c.lastSeen.empty()) EXPECT_EQ(binding.at("last_seen_at").as_string().size(), 20u);
        else EXPECT_EQ(binding.at("last_seen_at").as_string(), c.lastSeen);
        // Loading writes nothing.
        EXPECT_EQ(readAll(sessionFile(kID, "state.json")), c.json);
    }
}

TEST_F(ContinuityStoreTest, UnloadableStatesFailWithTheirMessages) {
    // An unsupported schema names its number, and a root that is not an object names the file. An
    // empty file and a syntax error carry the parser's reason after the path.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"schema_version":3})", "Invalid JSON from unsupported continuity schema 3"},
        {"[1]", "Invalid JSON from " + sessionFile(kID, "state.json").string()},
        {"", "Invalid JSON in " + sessionFile(kID, "state.json").string() + ": incomplete JSON"},
        {R"({"revision":})", "Invalid JSON in " + sessionFile(kID, "state.json").string() + ": syntax error"},
    };
    for (const auto& [json, message] : cases) {
        writeState(kID, json);
        try {
            store.loadState(kID);
            ADD_FAILURE() << json;
        } catch (const WayloftError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    // Not JSON, deeply nested, not UTF-8: an error, never a crash.
    for (const std::string& bytes : {std::string("{"), std::string(100000, '['), std::string("{\"a\":\"\xff\"}")}) {
        writeState(kID, bytes);
        EXPECT_ANY_THROW(store.loadState(kID));
    }
}

TEST_F(ContinuityStoreTest, AppendingKeepsTheLast80WhileTheJournalKeepsEverything) {
    ContinuityState state = store.loadOrCreate(kID, "/r");
    // The first append stamps revision 1, returns the stored record and moves journal_cursor to
    // its id before anything is saved.
    boost::json::object first = store.appendRecord(state, kID, "intent", {{"text", "0"}});
    EXPECT_EQ(first.at("revision"), 1);
    EXPECT_EQ(state.at("journal_cursor"), first.at("id"));
    // 81 appends leave texts "1" to "80", the oldest dropped first. revision counts all 81
    // appends, and the journal keeps one line per append.
    for (int i = 1; i <= 80; ++i) store.appendRecord(state, kID, "intent", {{"text", std::to_string(i)}});
    const auto& intent = state.at("intent").as_array();
    ASSERT_EQ(intent.size(), 80u);
    EXPECT_EQ(intent.front().as_object().at("text"), "1");
    EXPECT_EQ(state.at("revision"), 81);
    auto lines = journal(kID);
    ASSERT_EQ(lines.size(), 81u);
    // A line carries the state without its collections and counters.
    const auto& metadata = lines.back().at("state_metadata").as_object();
    EXPECT_TRUE(metadata.contains("repository"));
    for (const char* key : {"evidence", "intent", "notes", "revision", "updated_at", "journal_cursor"})
        EXPECT_FALSE(metadata.contains(key)) << key;
    // The journal and state are readable by the owner only, and so are the session and continuity
    // directories.
    EXPECT_EQ(fileMode(sessionFile(kID, "journal.jsonl")), 0600u);
    EXPECT_EQ(fileMode(store.sessionDirectory(kID)), 0700u);
    EXPECT_EQ(fileMode(store.continuityDirectory()), 0700u);

    // Saving and reloading must give an equal state, so the cursor, revision and collections
    // survive the round trip.
    store.save(state, kID);
    EXPECT_EQ(fileMode(sessionFile(kID, "state.json")), 0600u);
    EXPECT_EQ(store.loadState(kID), state);
}

TEST_F(ContinuityStoreTest, ALineAfterTheCursorIsReplayed) {
    ContinuityState state = store.loadOrCreate(kID, "/r");
    store.appendRecord(state, kID, "evidence", {{"kind", "observation"}});
    store.save(state, kID);
    // The process died after journaling a binding and a note, before saving.
    ContinuityState ahead = state;
    WayloftContinuityStore::bind(ahead, kID, WayloftHarness::zaz, std::string("z1"));
    boost::json::object note = store.appendRecord(ahead, kID, "notes", {{"kind", "interpretation"}});

    // The binding is never saved, so it reaches the recovered state only through the note line's
    // copy of the state metadata. The cursor, revision and updated_at follow that note.
    ContinuityState recovered = store.recoverJournal(store.loadState(kID), kID);
    EXPECT_EQ(recovered.at("harness_bindings"), ahead.at("harness_bindings"));
    EXPECT_EQ(recovered.at("revision"), 2);
    EXPECT_EQ(recovered.at("journal_cursor"), note.at("id"));
    EXPECT_EQ(recovered.at("updated_at"), note.at("at"));
    ASSERT_EQ(recovered.at("notes").as_array().size(), 1u);
    EXPECT_EQ(recovered.at("notes").as_array()[0], note);
    EXPECT_EQ(recovered.at("evidence").as_array().size(), 1u);
}

TEST_F(ContinuityStoreTest, WithoutACursorLinesFromTheStatesRevisionAreReplayed) {
    // Builds a metadata line whose day is its revision, so revisions 1 to 9 make valid dates. Its
    // metadata sets only the navigator mode.
    auto line = [](const std::string& id, int revision, const std::string& mode) {
        return R"({"id":")" + id + R"(","collection":"metadata","revision":)" + std::to_string(revision) +
               R"(,"at":"2026-01-0)" + std::to_string(revision) + R"(T00:00:00Z","state_metadata":{"navigator":{"mode":")" +
               mode + "\"}}}\n";
    };
    // The cursor "gone" names no line, so recovery falls back to the state's revision 2. It
    // replays b and c, and skips a of revision 1.
    writeState(kID, R"({"schema_version":2,"repository":"/r","revision":2,"journal_cursor":"gone"})");
    writeRaw(sessionFile(kID, "journal.jsonl"), line("a", 1, "one") + line("b", 2, "two") + line("c", 3, "three"));
    ContinuityState state = store.recoverJournal(store.loadState(kID), kID);
    EXPECT_EQ(state.at("navigator").at("mode"), "three");
    EXPECT_EQ(state.at("revision"), 3);
    EXPECT_EQ(state.at("journal_cursor"), "c");

    // Replay starts at revision 2, so a line of revision 1 after it changes nothing.
    writeRaw(sessionFile(kID, "journal.jsonl"), line("b", 2, "two") + line("a", 1, "one"));
    state = store.recoverJournal(store.loadState(kID), kID);
    EXPECT_EQ(state.at("navigator").at("mode"), "two");
    EXPECT_EQ(state.at("revision"), 2);
}

// Recovery skips the broken lines: not JSON, not an object, no id. An id is claimed by its first
// line even in a foreign collection, so "second x" is dropped as a duplicate. "second y" is
// dropped the same way, and revision stays at 1.
TEST_F(ContinuityStoreTest, BrokenDuplicateAndForeignLinesAreSkipped) {
    writeState(kID, R"({"schema_version":2,"repository":"/r"})");
    writeRaw(sessionFile(kID, "journal.jsonl"),
             "not json\n"
             "[1]\n"
             R"({"collection":"intent","text":"no id"})" "\n"
             R"({"id":"x","collection":"elsewhere","text":"claims x"})" "\n"
             R"({"id":"x","collection":"intent","text":"second x"})" "\n"
             R"({"id":"y","collection":"intent","text":"first y","revision":1})" "\n"
             R"({"id":"y","collection":"intent","text":"second y","revision":2})" "\n");
    ContinuityState state = store.recoverJournal(store.loadState(kID), kID);
    const auto& intent = state.at("intent").as_array();
    ASSERT_EQ(intent.size(), 1u);
    EXPECT_EQ(intent[0].at("text"), "first y");
    EXPECT_EQ(state.at("revision"), 1);

    // A missing journal returns the state unchanged.
    fs::remove(sessionFile(kID, "journal.jsonl"));
    ContinuityState loaded = store.loadState(kID);
    // With no journal file, recovery is a no-op rather than an error.
    EXPECT_EQ(store.recoverJournal(loaded, kID), loaded);
}

// The writer leaves the collections, the revision, the time and the cursor out of a line's copy
// of the state; a line that carries them anyway changes none of them, so a second recovery of
// the recovered state finds nothing left to do.
TEST_F(ContinuityStoreTest, ALinesCopyOfTheStateCannotOverwriteWhatRecoveryRebuilds) {
    writeState(kID, R"({"schema_version":2,"repository":"/r","revision":0})");
    writeRaw(sessionFile(kID, "journal.jsonl"),
             R"({"id":"i1","collection":"intent","revision":1,"at":"2026-01-01T00:00:00Z","text":"kept"})" "\n"
             R"({"id":"m1","collection":"metadata","revision":2,"at":"2026-01-02T00:00:00Z","state_metadata":)"
             R"({"intent":"lost","notes":[{"id":"forged"}],"evidence":null,"revision":99,)"
             R"("updated_at":"9999","journal_cursor":"i1","navigator":{"mode":"paused"}}})" "\n");
    // The m1 line's copy tries to replace intent, notes, evidence, revision, updated_at and the
    // cursor. Recovery takes revision, time and cursor from m1 itself, and the collections only
    // from record lines.
    const ContinuityState once = store.recoverJournal(store.loadState(kID), kID);
    ASSERT_TRUE(once.at("intent").is_array());
    ASSERT_EQ(once.at("intent").as_array().size(), 1u);
    EXPECT_EQ(once.at("intent").as_array()[0].at("text"), "kept");
    EXPECT_EQ(once.at("notes"), boost::json::array());
    EXPECT_EQ(once.at("evidence"), boost::json::array());
    EXPECT_EQ(once.at("revision"), 2);
    EXPECT_EQ(once.at("updated_at"), "2026-01-02T00:00:00Z");
    EXPECT_EQ(once.at("journal_cursor"), "m1");
    // The rest of the copy is replayed as before.
    EXPECT_EQ(once.at("navigator").at("mode"), "paused");
    // Recovering the recovered state again must change nothing.
    EXPECT_EQ(store.recoverJournal(once, kID), once);
}

TEST_F(ContinuityStoreTest, ALineTornInsideACharacterIsDelimitedAndLaterLinesStillRecover) {
    ContinuityState state = store.loadOrCreate(kID, "/r");
    store.appendRecord(state, kID, "intent", {{"text", "kept"}});
    store.save(state, kID);
    // A crash cut the next line inside "é".
    std::string torn = R"({"id":"t","collection":"intent","text":"caf)" "\xC3";
    writeRaw(sessionFile(kID, "journal.jsonl"), readAll(sessionFile(kID, "journal.jsonl")) + torn);

    ContinuityState next = store.recoverJournal(store.loadState(kID), kID);
    // The next append must not join the fragment. The journal holds the torn bytes, then a
    // newline, then the new record, so the writer ends the torn line first.
    boost::json::object later = store.appendRecord(next, kID, "intent", {{"text", "later"}});
    std::string bytes = readAll(sessionFile(kID, "journal.jsonl"));
    EXPECT_NE(bytes.find(torn + "\n{"), std::string::npos);

    // Without the state, everything is rebuilt from the journal, the torn line skipped.
    fs::remove(sessionFile(kID, "state.json"));
    // Rebuilding replays every intact line in order and skips the fragment. The result is revision
    // 2 and a cursor at the later record.
    ContinuityState rebuilt = store.loadOrCreate(kID, "/r");
    const auto& intent = rebuilt.at("intent").as_array();
    ASSERT_EQ(intent.size(), 2u);
    EXPECT_EQ(intent[0].at("text"), "kept");
    EXPECT_EQ(intent[1].at("text"), "later");
    EXPECT_EQ(rebuilt.at("revision"), 2);
    EXPECT_EQ(rebuilt.at("journal_cursor"), later.at("id"));
    EXPECT_EQ(rebuilt.at("repository"), "/r");
}

// The writer opens the journal as its reader does: what is not a regular file is refused at
// once, naming it, instead of waiting for a FIFO's reader or writing into something else.
// A number no double holds (the parser makes it NaN or infinity) in the state or a journal
// line is read as null: the session is written back, reads again as written, and recovering
// it twice changes nothing.
TEST_F(ContinuityStoreTest, ANumberOutOfRangeIsReadAsNullAndTheStateStillSaves) {
    // Out-of-range numbers come back null everywhere: in the state, in a record line, and inside
    // an array in a metadata line. The state then saves and reloads equal.
    writeState(kID, R"({"schema_version":2,"repository":"/r","revision":0,"odd":0e999})");
    writeRaw(sessionFile(kID, "journal.jsonl"),
             R"({"id":"a","collection":"notes","revision":1,"weight":1e999,"scale":-0e99999})" "\n"
             R"({"id":"b","collection":"metadata","revision":2,"state_metadata":{"tilt":[1e999]}})" "\n");
    ContinuityState state = store.recoverJournal(store.loadState(kID), kID);
    EXPECT_TRUE(state.at("odd").is_null());
    EXPECT_TRUE(state.at("tilt").at(0).is_null());
    const auto& note = state.at("notes").at(0);
    EXPECT_TRUE(note.at("weight").is_null());
    EXPECT_TRUE(note.at("scale").is_null());
    EXPECT_EQ(store.recoverJournal(state, kID), state);
    ASSERT_NO_THROW(store.save(state, kID));
    EXPECT_EQ(store.loadState(kID), state);
}

TEST_F(ContinuityStoreTest, TheJournalWriterRefusesWhatIsNotARegularFileAtOnce) {
    // A FIFO and then a directory are planted where the journal goes. Opening a FIFO for writing
    // can block without a reader, which is why the append runs asynchronously.
    const std::function<void(const fs::path&)> plants[] = {
        [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
        [](const fs::path& path) { fs::create_directory(path); },
    };
    for (const auto& plant : plants) {
        ContinuityState state = store.loadOrCreate(kID, "/r");
        const fs::path journal = sessionFile(kID, "journal.jsonl");
        fs::create_directories(journal.parent_path());
        fs::remove_all(journal);
        plant(journal);
        auto appended = std::async(std::launch::async, [&] {
            try {
                store.appendRecord(state, kID, "intent", {{"text", "x"}});
                return std::string("appended");
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        });
        // The five-second wait turns a blocked open into a failure. The error text must contain
        // the journal's path.
        ASSERT_EQ(appended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_NE(appended.get().find(journal.string()), std::string::npos);
        fs::remove_all(journal);
    }
}

TEST_F(ContinuityStoreTest, AnOperationWaitsForTheLockHolder) {
    fs::create_directories(store.sessionDirectory(kID));
    // A separate descriptor takes the exclusive flock. flock locks belong to the open file
    // description, so withLock in this same process must still wait.
    int fd = ::open((store.sessionDirectory(kID) / "state.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<bool> ran{false};
    std::thread waiter([&] { store.withLock(kID, [&] { ran = true; }); });
    // 200 milliseconds gives the waiter time to reach the lock. ran still being false shows it
    // blocked and did not skip the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ran);
    ::flock(fd, LOCK_UN);
    waiter.join();
    EXPECT_TRUE(ran);
    ::close(fd);
    // The lock is released when the operation fails.
    EXPECT_THROW(store.withLock(kID, [] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_NO_THROW(store.withLock(kID, [] {}));
}

}  // namespace
}  // namespace wayloft::testing

namespace wayloft::testing {
namespace {

// scanJournalLine reports only the top-level id, collection and revision, never the nested ones. A
// member of the wrong type yields nullopt for that field while the line still scans. A repeated id
// whose later value is not a string yields no id. 2.0 reads as revision 2, and escapes are
// decoded.
TEST(JournalScanTest, ReadsOnlyTheTopLevelIdentity) {
    struct Case {
        std::string line;
        std::optional<std::string> id, collection;
        std::optional<std::int64_t> revision;
    };
    const Case cases[] = {
        {R"({"id":"a","collection":"notes","revision":3,"at":"t","x":{"id":"inner","revision":9}})", "a", "notes", 3},
        {R"({"id":1,"collection":["notes"],"revision":"3"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"id":"a","id":{"k":1},"revision":2.0})", std::nullopt, std::nullopt, 2},
        {R"({"id":"caf\u00e9 \"q\"","collection":"intent"})", "caf\u00e9 \"q\"", "intent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto facts = scanJournalLine(c.line);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->id, c.id);
        EXPECT_EQ(facts->collection, c.collection);
        EXPECT_EQ(facts->revision, c.revision);
    }
    // A non-object, text after the object, a torn UTF-8 character, 300 levels of nesting and a
    // bare string each give no facts at all.
    for (const std::string& line : {std::string("[1]"), std::string("{\"id\":\"a\"} x"), std::string("{\"id\":\"\xC3\"}"),
                                    std::string(300, '[') + std::string(300, ']'), std::string("\"text\"")})
        EXPECT_FALSE(scanJournalLine(line)) << line.substr(0, 20);
}

}  // namespace
}  // namespace wayloft::testing
