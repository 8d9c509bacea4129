// Typed records with their limits, and JSON mutations.
#include "continuity_fixture.hpp"

#include "harness/core/error.hpp"

namespace wayloft::testing {
namespace {

using corvane::testing::readAll;

std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

class ContinuityRecordsTest : public ContinuityFixture {
protected:
    // Creates R under the temporary root and enters this test's session there as opencode. The
    // observation written by that entry is what observationID reads and what the interpretation
    // cases cite.
    void SetUp() override {
        repository = resolvedPath(temp.root() / "R");
        fs::create_directories(repository);
        store.enter(id, repository, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
    }
    // Reads state.json from disk and returns the id of the first evidence record. at() throws if
    // evidence is absent or empty, so this relies on SetUp having entered the session.
    std::string observationID() { return std::string(savedState(id).at("evidence").as_array()[0].at("id").as_string()); }
    // Decodes the text as JSON and passes it to store.mutate for this test's session.
    AnyJSON mutate(const std::string& json) { return store.mutate(id, AnyJSON::decode(json)); }
    // Builds the repository member that each mutation splices into its JSON. The path is inserted
    // without escaping, so it must hold no quote or backslash.
    std::string repo() const { return "\"repository\":\"" + repository.string() + "\""; }

    fs::path repository;
    // A fresh random id per test, so each test works in its own session directory.
    Uuid id = Uuid::random();
};

// Each case must throw its exact message. The state and journal bytes captured before the loop
// must match after it, so no refused record leaves a partial write.
TEST_F(ContinuityRecordsTest, RefusedRecordsWriteNothing) {
    const std::string evidence = observationID();
    // Builds a minimal claudeCode request of the given kind. The verification and interpretation
    // lambdas add the fields their kinds need.
    auto request = [](ContinuityRecordKind kind, std::string text) {
        ContinuityRecordRequest r;
        r.kind = kind;
        r.harness = WayloftHarness::claudeCode;
        r.text = std::move(text);
        return r;
    };
    // Text defaults to "check", so only a case that passes empty text trips the text rule instead
    // of the command and exit-code rules.
    auto verification = [&](std::optional<std::string> command, std::optional<std::int64_t> exitCode,
                            std::string text = "check") {
        auto r = request(ContinuityRecordKind::verification, std::move(text));
        r.command = std::move(command);
        r.exitCode = exitCode;
        return r;
    };
    auto interpretation = [&](std::vector<std::string> references, std::optional<std::string> next = std::nullopt) {
        auto r = request(ContinuityRecordKind::interpretation, "reading");
        r.references = std::move(references);
        r.nextAction = std::move(next);
        return r;
    };
    // Command "make" and exit code 0 satisfy the verification rules. Only the 6001-character
    // output, one past the 6000 limit, makes this case fail.
    auto withOutput = verification("make", 0);
    withOutput.output = std::string(6001, 'o');
    const std::string verificationMessage =
        "Verification records require --command and --exit-code; success is derived from the observed exit code";
    // Every oversize case is one past its limit. The whitespace-only intent, which includes
    // U+2028, counts as empty. The empty-text verification also has no command, yet expects the
    // text message, so text is checked before the command. A missing command and a missing exit
    // code share one message. The 33 references all name a valid observation, so only their count
    // fails. The pair with "unknown" fails on its second entry.
    const std::pair<ContinuityRecordRequest, std::string> cases[] = {
        {request(ContinuityRecordKind::intent, std::string(6001, 'x')), "Text must contain 1\u20136000 characters"},
        {request(ContinuityRecordKind::intent, " \n\t\u2028"), "Text must contain 1\u20136000 characters"},
        {verification(std::nullopt, 0, ""), "Text must contain 1\u20136000 characters"},
        {verification(std::nullopt, 0), verificationMessage},
        {verification("make", std::nullopt), verificationMessage},
        {verification("  ", 0), "Command must contain 1\u20132000 characters"},
        {verification(std::string(2001, 'c'), 0), "Command must contain 1\u20132000 characters"},
        {withOutput, "Output exceeds 6000 characters"},
        {interpretation(std::vector<std::string>(33, evidence)), "At most 32 evidence references are allowed"},
        {interpretation({evidence, "unknown"}), "Interpretation cites an unknown evidence ID"},
        {interpretation({}, std::string(4001, 'n')), "Next Action exceeds 4000 characters"},
    };
    // Snapshots taken before the first refused record, so the comparison at the end covers every
    // case together.
    const std::string state = readAll(sessionFile(id, "state.json"));
    const std::string journalBytes = readAll(sessionFile(id, "journal.jsonl"));
    // ADD_FAILURE flags a case that returned instead of throwing. An exception other than
    // WayloftError escapes the catch and fails the whole test.
    for (const auto& [r, message] : cases) {
        SCOPED_TRACE(message);
        try {
            store.record(id, r);
            ADD_FAILURE();
        } catch (const WayloftError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    EXPECT_EQ(readAll(sessionFile(id, "state.json")), state);
    EXPECT_EQ(readAll(sessionFile(id, "journal.jsonl")), journalBytes);
}

TEST_F(ContinuityRecordsTest, AcceptedRecordsAndTheirShapes) {
    // Characters, not bytes: 6000 two-byte characters fit, and so do 6000 flags of eight bytes.
    for (const std::string& text : {std::string(6000, 'x'), repeated("\u00E9", 6000), repeated("\U0001F1E9\U0001F1EA", 6000)}) {
        ContinuityRecordRequest r;
        // The leading spaces and trailing newline are stripped and not counted. The stored text
        // equals the inner text, so each input sits exactly at the 6000-character limit.
        r.text = "  " + text + "\n";
        // No kind is set, so the request's default kind is stored in the intent collection.
        AnyJSON stored = store.record(id, r);
        EXPECT_EQ(stored.value({"text"})->stringValue(), text);
        EXPECT_EQ(stored.value({"collection"})->stringValue(), "intent");
    }

    ContinuityRecordRequest note;
    note.kind = ContinuityRecordKind::interpretation;
    note.harness = WayloftHarness::claudeCode;
    note.harnessSessionID = "c1";
    note.text = "reading";
    // Exactly 32 references, the upper limit, all naming the same observation, so duplicate
    // references are accepted.
    note.references = std::vector<std::string>(32, observationID());
    AnyJSON stored = store.record(id, note);
    // attributed_to is filled from the harness. The absent nextAction and rationale come back as
    // empty strings rather than missing members.
    EXPECT_EQ(stored.value({"attributed_to"})->stringValue(), "claude-code-lead");
    EXPECT_EQ(stored.value({"next_action"})->stringValue(), "");
    EXPECT_EQ(stored.value({"rationale"})->stringValue(), "");
    EXPECT_EQ(stored.value({"references"})->arrayValue()->size(), 32u);
    EXPECT_EQ(stored.value({"provenance", "harness_session_id"})->stringValue(), "c1");
    EXPECT_EQ(stored.value({"collection"})->stringValue(), "notes");

    // passed is derived from the exit code: 0 gives true and 2 gives false. The spaces around the
    // command are trimmed, and an absent output is stored as an empty string.
    for (std::int64_t code : {0, 2}) {
        ContinuityRecordRequest check;
        check.kind = ContinuityRecordKind::verification;
        check.text = "tests";
        check.command = " make test ";
        check.exitCode = code;
        AnyJSON outcome = store.record(id, check);
        EXPECT_EQ(*outcome.value({"passed"})->boolValue(), code == 0);
        EXPECT_EQ(outcome.value({"command"})->stringValue(), "make test");
        EXPECT_EQ(outcome.value({"output"})->stringValue(), "");
    }
    // The record bound the harness session without touching the provenance.
    auto state = savedState(id);
    EXPECT_TRUE(WayloftContinuityStore::hasBinding(state, WayloftHarness::claudeCode, "c1"));
    EXPECT_EQ(state.at("thread_provenance").at("current").at("harness"), "opencode");
}

// Eighty bare evidence records are appended after the entry's observation. The reference to that
// first observation is then refused, so a reference is checked against the evidence the state
// still holds, not the journal.
TEST_F(ContinuityRecordsTest, ReferencesToEvidenceThatDroppedOutAreUnknown) {
    const std::string first = observationID();
    // appendRecord changes this in-memory state and writes journal lines. save then writes
    // state.json before record runs.
    ContinuityState state = store.loadOrCreate(id, repository);
    for (int i = 0; i < 80; ++i) store.appendRecord(state, id, "evidence", {{"kind", "x"}});
    store.save(state, id);
    ContinuityRecordRequest note;
    note.kind = ContinuityRecordKind::interpretation;
    note.text = "late";
    note.references = {first};
    EXPECT_THROW(store.record(id, note), WayloftError);
}

TEST_F(ContinuityRecordsTest, Mutations) {
    // An enter through mutate, with an unrecognised harness name, known_new and an observation
    // payload. The returned record gets a generated id and keeps the payload's own member n.
    AnyJSON entered = mutate("{\"operation\":\"enter\"," + repo() +
                             R"(,"harness":"zaz","known_new":true,"session_id":"z","observation":{"kind":"observation","n":1}})");
    EXPECT_TRUE(entered.value({"record", "id"}));
    // numberValue is optional. When it is missing, the ternary compares 0, so the check fails
    // instead of dereferencing an empty optional.
    EXPECT_EQ(entered.value({"record", "n"})->numberValue() ? *entered.value({"record", "n"})->numberValue() : 0, 1);

    // A bind returns no record and adds one journal line in the metadata collection.
    AnyJSON bound = mutate("{\"operation\":\"bind\"," + repo() + R"(,"harness":"claude-code"})");
    EXPECT_FALSE(bound.value({"record"}));
    EXPECT_EQ(journal(id).back().at("collection"), "metadata");

    // A patch merges into the navigator: mode "active" stays and status is added. With replace
    // true, the patch becomes the whole object, so status is dropped.
    mutate("{\"operation\":\"navigator\"," + repo() + R"(,"patch":{"status":"busy"}})");
    EXPECT_EQ(savedState(id).at("navigator"), boost::json::parse(R"({"mode":"active","status":"busy"})"));
    mutate("{\"operation\":\"navigator\"," + repo() + R"(,"replace":true,"patch":{"mode":"model"}})");
    EXPECT_EQ(savedState(id).at("navigator"), boost::json::parse(R"({"mode":"model"})"));

    // After 81 receipts only 80 remain, and the first one left has n 2, so the oldest receipt is
    // dropped first.
    for (int i = 1; i <= 81; ++i)
        mutate("{\"operation\":\"usage\"," + repo() + R"(,"receipt":{"n":)" + std::to_string(i) + "}}");
    auto receipts = savedState(id).at("usage").at("navigator").as_array();
    ASSERT_EQ(receipts.size(), 80u);
    EXPECT_EQ(receipts.front().at("n"), 2);

    // After a crash before the save, the journal alone brings the navigator and usage back.
    fs::remove(sessionFile(id, "state.json"));
    // With state.json gone, loadOrCreate has only the journal to rebuild from, and the navigator
    // and usage still come back.
    ContinuityState rebuilt = store.loadOrCreate(id, repository);
    EXPECT_EQ(rebuilt.at("navigator"), boost::json::parse(R"({"mode":"model"})"));
    EXPECT_EQ(rebuilt.at("usage").at("navigator").as_array().size(), 80u);
}

TEST_F(ContinuityRecordsTest, RefusedMutations) {
    const std::string r = repo();
    // Top to bottom: a non-object root, no repository, a non-string operation, and an operation
    // name that differs only in case. Then a harness name in the wrong case and an observation
    // whose kind is not "observation". Then a record aimed at metadata, a record payload that is
    // an array, a patch that is a number, and usage with no receipt. Last, a repository that is
    // the temporary root rather than R.
    const std::pair<std::string, std::string> cases[] = {
        {"[1]", "Invalid JSON from continuity mutation"},
        {R"({"operation":"bind"})", "Invalid JSON from continuity mutation"},
        {R"({"operation":1,)" + r + "}", "Invalid JSON from continuity mutation"},
        {R"({"operation":"Enter",)" + r + "}", "Invalid JSON from unsupported continuity mutation"},
        {R"({"operation":"bind","harness":"Zaz",)" + r + "}", "Invalid JSON from continuity harness"},
        {R"({"operation":"enter","harness":"zaz",)" + r + R"(,"observation":{"kind":"note"}})",
         "Invalid JSON from continuity observation"},
        {R"({"operation":"record","collection":"metadata","payload":{},)" + r + "}", "Invalid JSON from continuity record"},
        {R"({"operation":"record","collection":"notes","payload":[],)" + r + "}", "Invalid JSON from continuity record"},
        {R"({"operation":"navigator","patch":1,)" + r + "}", "Invalid JSON from Navigator patch"},
        {R"({"operation":"usage",)" + r + "}", "Invalid JSON from Navigator usage receipt"},
        {R"({"operation":"usage","receipt":{},"repository":")" + resolvedPath(temp.root()).string() + "\"}",
         "Continuity session belongs to another worktree"},
    };
    // Only the journal is compared: every refusal must leave it byte for byte as before.
    const std::string journalBytes = readAll(sessionFile(id, "journal.jsonl"));
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        try {
            mutate(json);
            ADD_FAILURE();
        } catch (const WayloftError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    EXPECT_EQ(readAll(sessionFile(id, "journal.jsonl")), journalBytes);
}

}  // namespace
}  // namespace wayloft::testing
