// Briefings: selection, compaction, the byte budget; observations and their sources.
#include "continuity_fixture.hpp"

#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/json_writer.hpp"

namespace wayloft::testing {
namespace {

using corvane::testing::readAll;
using corvane::testing::writeRaw;

// Builds a minimal evidence-style record. padding adds a run of 'p' characters so budget tests can
// inflate an item without changing its kind or name.
boost::json::object item(const std::string& kind, const std::string& name, std::size_t padding = 0) {
    return {{"kind", kind}, {"name", name}, {"pad", std::string(padding, 'p')}};
}

// Reads each item's "name" field, giving "?" where it is missing or not a string, so order checks
// stay readable.
std::vector<std::string> names(const std::vector<AnyJSON>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.value({"name"})->stringValue().value_or("?"));
    return out;
}

class BriefingTest : public ContinuityFixture {};

// Six intents keep the newest four (i3..i6), three notes keep the newest two, and current is the
// last observation (obs2). Observations are left out of the evidence list, which keeps only note
// and check. The notice is fixed text of 336 bytes.
TEST_F(BriefingTest, SelectsTheNewestItems) {
    const Uuid id = Uuid::random();
    ContinuityState state{{"repository", "/r"}};
    boost::json::array intent, notes;
    for (int i = 1; i <= 6; ++i) intent.push_back(item("human_intent", "i" + std::to_string(i)));
    for (int i = 1; i <= 3; ++i) notes.push_back(item("interpretation", "n" + std::to_string(i)));
    state["intent"] = intent;
    state["notes"] = notes;
    state["evidence"] = boost::json::array{item("observation", "obs1"), item("note", "note"),
                                           item("observation", "obs2"), item("verification_outcome", "check")};
    ContinuityBriefing briefing = WayloftContinuityStore::makeBriefing(state, id);
    EXPECT_EQ(briefing.current->value({"name"})->stringValue(), "obs2");
    EXPECT_EQ(names(briefing.intent), (std::vector<std::string>{"i3", "i4", "i5", "i6"}));
    EXPECT_EQ(names(briefing.navigator), (std::vector<std::string>{"n2", "n3"}));
    EXPECT_EQ(names(briefing.evidence), (std::vector<std::string>{"note", "check"}));
    EXPECT_EQ(briefing.notice.size(), 336u);
    EXPECT_FALSE(briefing.threadProvenance);

    // With no repository key, current is an empty object and repository is empty. A non-object
    // thread_provenance ("bad") gives no provenance, so the key is omitted from the JSON. The
    // session id is written upper-case.
    ContinuityBriefing empty = WayloftContinuityStore::makeBriefing({{"thread_provenance", "bad"}}, id);
    EXPECT_EQ(empty.current, AnyJSON::object({}));
    EXPECT_EQ(empty.repository, "");
    EXPECT_FALSE(empty.threadProvenance);
    auto json = toJSON(empty).as_object();
    EXPECT_EQ(json.at("logical_session_id"), id.upper().c_str());
    EXPECT_FALSE(json.contains("thread_provenance"));
}

// A prefix is replaced only at a path boundary. "/work/app," becomes "." because a comma ends the
// path, but "/work/app." stays, as do "/srv/apple" and "/srv/app-2". The home prefix "/home/u"
// becomes "~" only when followed by a separator. A repository of "/" or "" leaves text alone.
TEST_F(BriefingTest, CompactionShortensAndReplacesWholePaths) {
    const std::string home = "/home/u";
    struct Case {
        std::string text, repository, expected;
    };
    const Case cases[] = {
        {"/work/app/docs/plan.md", "/work/app", "./docs/plan.md"},
        {"see /work/app, or /work/app.", "/work/app", "see ., or /work/app."},
        {"/work/app", "/work/app", "."},
        {"/srv/apple/x", "/srv/app", "/srv/apple/x"},
        {"/srv/app-2/x /srv/app_x", "/srv/app", "/srv/app-2/x /srv/app_x"},
        {"x/srv/app/y", "/srv/app", "x/srv/app/y"},
        {"/home/u/notes/a.md", "/work/app", "~/notes/a.md"},
        {"/home/user/a", "/work/app", "/home/user/a"},
        {"/a", "/", "/a"},
        {"/a", "", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::string(compactForBriefing(boost::json::value(c.text), c.repository, home).as_string()), c.expected);
    }
    // Inside an object, strings are cut to 1000 characters (1500 → 1000) and arrays to 32 elements
    // (40 → 32). excerpt, diff and metadata are dropped, leaving text, list and status.
    boost::json::array forty;
    for (int i = 0; i < 40; ++i) forty.push_back(i);
    boost::json::value compacted = compactForBriefing(
        boost::json::object{{"text", std::string(1500, 'a')},
                            {"list", forty},
                            {"excerpt", "x"},
                            {"diff", "x"},
                            {"metadata", "x"},
                            {"status", "M a"}},
        "/r", home);
    EXPECT_EQ(compacted.at("text").as_string().size(), 1000u);
    EXPECT_EQ(compacted.at("list").as_array().size(), 32u);
    EXPECT_EQ(compacted.as_object().size(), 3u);  // text, list, status
}

TEST_F(BriefingTest, TheBudgetTrimsEvidenceThenNotesThenIntentThenCurrent) {
    const Uuid id = Uuid::random();
    // Rebuilds the projection the budget counts (current, intent, navigator, evidence) and
    // serialises it with escaped slashes, so each "/" costs two bytes.
    auto measured = [](const ContinuityBriefing& b) {
        boost::json::object projection{{"current", b.current->toJSON()}};
        for (auto [key, list] : {std::pair{"intent", &b.intent}, {"navigator", &b.navigator}, {"evidence", &b.evidence}}) {
            boost::json::array a;
            for (const auto& v : *list) a.push_back(v.toJSON());
            projection[key] = a;
        }
        return writeJSON(projection, {.escapeSlashes = true}).size();
    };
    ContinuityState state{{"repository", "/r"}};
    state["intent"] = boost::json::array{item("human_intent", "i1", 900), item("human_intent", "i2", 900)};
    state["notes"] = boost::json::array{item("interpretation", "n1", 900), item("interpretation", "n2", 900)};
    boost::json::array evidence;
    // Each check carries 32 × 900 slashes, about 57,600 escaped bytes, and there are four of them.
    // Evidence must empty first, after which both 900-byte notes still fit and are kept.
    for (int i = 1; i <= 4; ++i) {
        boost::json::object check = item("verification_outcome", "e" + std::to_string(i));
        boost::json::array lines;
        for (int j = 0; j < 32; ++j) lines.push_back(boost::json::value(std::string(900, '/')));  // each "/" costs two bytes
        check["lines"] = lines;
        evidence.push_back(check);
    }
    state["evidence"] = evidence;
    ContinuityBriefing briefing = WayloftContinuityStore::makeBriefing(state, id);
    EXPECT_LE(measured(briefing), ContinuityBriefing::kByteBudget);
    EXPECT_TRUE(briefing.evidence.empty());
    EXPECT_EQ(names(briefing.navigator), (std::vector<std::string>{"n1", "n2"}));

    // A current observation too large on its own: every list empties, then the notice stands in.
    boost::json::object big = item("observation", "obs");
    boost::json::array sources;
    for (int j = 0; j < 32; ++j) sources.push_back(boost::json::value(std::string(1000, '/')));
    big["sources"] = sources;
    state["evidence"] = boost::json::array{big};
    briefing = WayloftContinuityStore::makeBriefing(state, id);
    EXPECT_TRUE(briefing.intent.empty());
    EXPECT_TRUE(briefing.navigator.empty());
    EXPECT_EQ(briefing.current->value({"notice"})->stringValue(),
              "Observation exceeds prompt budget; inspect local Bearings detail.");
    EXPECT_LE(measured(briefing), ContinuityBriefing::kByteBudget);
}

// A briefing asked for with the flag set to true on a state without a repository throws. It leaves
// state.json byte for byte as it was and never creates the journal.
TEST_F(BriefingTest, RefreshNeedsARepository) {
    const Uuid id = Uuid::random();
    writeState(id, R"({"schema_version":2})");
    try {
        store.briefing(id, true, "return-briefing");
        ADD_FAILURE();
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "Invalid JSON from continuity repository");
    }
    EXPECT_EQ(readAll(sessionFile(id, "state.json")), R"({"schema_version":2})");
    EXPECT_FALSE(fs::exists(sessionFile(id, "journal.jsonl")));
}

// Order is root AGENTS.md, then AGENTS.md files down the path to the working folder, README.md,
// docs/STATE.md, then dated waypoints sorted by name. Only the last three waypoints are kept
// (2026-01-01 drops out), and README.md and notes.txt under waypoints are ignored.
TEST_F(BriefingTest, SourcesComeInTheirOrder) {
    fs::path repository = makeRepository(
        "R", {{"AGENTS.md", "top"}, {"a/b/AGENTS.md", "inner"}, {"README.md", "r"}, {"docs/STATE.md", "s"},
              {"docs/waypoints/2026-01-01.md", "1"}, {"docs/waypoints/2026-02-01.md", "2"},
              {"docs/waypoints/2026-04-01.md", "4"}, {"docs/waypoints/2026-03-01.md", "3"},
              {"docs/waypoints/README.md", "x"}, {"docs/waypoints/notes.txt", "x"}});
    std::vector<fs::path> expected{repository / "AGENTS.md",
                                   repository / "a/b/AGENTS.md",
                                   repository / "README.md",
                                   repository / "docs/STATE.md",
                                   repository / "docs/waypoints/2026-02-01.md",
                                   repository / "docs/waypoints/2026-03-01.md",
                                   repository / "docs/waypoints/2026-04-01.md"};
    EXPECT_EQ(store.contextualSources(repository, repository / "a/b"), expected);

    // The observation reports a clean tree (empty status) on main and a 40-character head. Each
    // source carries its excerpt, size in bytes ("top" is 3) and a 20-character modified_at.
    auto observed = store.observation(repository, repository / "a/b", "why");
    EXPECT_EQ(observed.at("branch"), "main");
    EXPECT_EQ(observed.at("status"), "");
    EXPECT_EQ(observed.at("head").as_string().size(), 40u);
    const auto& first = observed.at("sources").as_array()[0].as_object();
    EXPECT_EQ(first.at("excerpt"), "top");
    EXPECT_EQ(first.at("size"), 3);
    EXPECT_EQ(first.at("modified_at").as_string().size(), 20u);
    // The observation never took git's index lock.
    EXPECT_FALSE(fs::exists(repository / ".git/index.lock"));
}

}  // namespace
}  // namespace wayloft::testing

namespace wayloft::testing {
namespace {

// Without provenance the header reads "[Origin unknown] Running: unknown". The id is shown
// lower-case. A non-string branch (the number 3) suppresses the Branch line. Counts come from
// intent (2) and navigator (0). The text ends with a blank line.
TEST(BriefingTextTest, ReturnBriefingLines) {
    ContinuityBriefing briefing;
    briefing.logicalSessionID = *Uuid::parse("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");
    briefing.repository = "/r";
    briefing.intent = {AnyJSON::object({}), AnyJSON::object({})};
    briefing.current = AnyJSON::object({{"branch", AnyJSON::number(3)}});
    EXPECT_EQ(Main::briefingReturnText(briefing),
              "[Origin unknown] Running: unknown\n"
              "Wayloft return path: a1b2c3d4-e5f6-4789-8abc-def012345678\n"
              "Repository: /r\n"
              "Saved intent: 2 \u00B7 advisory notes: 0 \u00B7 current evidence refreshed\n\n");
    briefing.current = AnyJSON::object({{"branch", AnyJSON::string("main")}});
    // Provenance "zaz" is rendered capitalised as "Zaz" in both the origin tag and the Running
    // label, and the string branch now adds its own line.
    briefing.threadProvenance = ThreadProvenance("zaz", true);
    EXPECT_EQ(Main::briefingReturnText(briefing),
              "[Wayloft \u00B7 Zaz] Running: Wayloft \u00B7 Zaz\n"
              "Wayloft return path: a1b2c3d4-e5f6-4789-8abc-def012345678\n"
              "Repository: /r\n"
              "Branch: main\n"
              "Saved intent: 2 \u00B7 advisory notes: 0 \u00B7 current evidence refreshed\n\n");
}

}  // namespace
}  // namespace wayloft::testing
