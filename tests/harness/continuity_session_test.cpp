// Choosing, entering and binding continuity sessions.
#include "continuity_fixture.hpp"

#include "harness/core/error.hpp"

namespace wayloft::testing {
namespace {

using corvane::testing::readAll;

// Writes a schema 2 state under a new random id and returns the id. updated_at is omitted when
// empty, and extra is spliced raw before the closing brace, so it must begin with a comma.
class ContinuitySessionTest : public ContinuityFixture {
protected:
    Uuid session(const std::string& repository, const std::string& updatedAt, const std::string& extra = "") {
        Uuid id = Uuid::random();
        std::string json = R"({"schema_version":2,"repository":")" + repository + "\"";
        if (!updatedAt.empty()) json += R"(,"updated_at":")" + updatedAt + "\"";
        writeState(id, json + extra + "}");
        return id;
    }
};

TEST_F(ContinuitySessionTest, ResolveChoosesTheNewestMatchingSession) {
    fs::path repository = makeRepository("R");
    const std::string r = repository.string();
    Uuid older = session(r, "2026-03-01T00:00:00Z");
    Uuid newer = session(r, "2026-03-02T00:00:00Z", R"(,"engine_session_id":"E")");
    // A matching session with no updated_at. It is never chosen below, even though the newer one
    // exists anyway.
    session(r, "");
    session(resolvedPath(temp.root()).string(), "2026-04-01T00:00:00Z");  // another work tree
    Uuid bound = session(r, "2026-02-01T00:00:00Z",
                         R"(,"harness_bindings":[{"harness":"zaz","session_id":"z1","attribution_session_id":"x",)"
                         R"("last_seen_at":"2026-02-01T00:00:00Z"}])");
    // A directory whose name is not a UUID holds a matching state. Resolution must pass it over.
    corvane::testing::writeRaw(store.continuityDirectory() / "not-a-uuid/state.json", R"({"repository":")" + r + "\"}");
    // Schema 9 with the latest date of all. latest still picks newer, so a state of an unsupported
    // schema is not a candidate.
    writeState(Uuid::random(), R"({"schema_version":9,"repository":")" + r + R"(","updated_at":"2027-01-01T00:00:00Z"})");

    auto resolve = [&](std::optional<std::string> harnessSession, bool latest, bool fork,
                       WayloftHarness harness = WayloftHarness::opencode) {
        // Resolution starts from the subdirectory sub, so it must climb to repository R to match
        // these sessions.
        return store.resolve(repository / "sub", harness, harnessSession, latest, fork);
    };
    fs::create_directories(repository / "sub");
    // With latest and no harness session, newer beats older. The later-dated sessions of another
    // work tree and of schema 9 lose.
    EXPECT_EQ(resolve(std::nullopt, true, false), newer);
    EXPECT_EQ(resolve(std::string("E"), false, false), newer);  // through "engine_session_id"
    // A zaz harness session matches through harness_bindings, even though bound is the oldest
    // matching session.
    EXPECT_EQ(resolve(std::string("z1"), true, false, WayloftHarness::zaz), bound);
    // No session with latest false, a fork, or an unknown harness session each yield an id that
    // matches none of the sessions. Resolving does not create a directory for it.
    for (Uuid fresh : {resolve(std::nullopt, false, false), resolve(std::nullopt, true, true),
                       resolve(std::string("unknown"), true, false)}) {
        EXPECT_NE(fresh, newer);
        EXPECT_NE(fresh, older);
        EXPECT_NE(fresh, bound);
        EXPECT_FALSE(fs::exists(store.sessionDirectory(fresh)));
    }
}

TEST_F(ContinuitySessionTest, EnteringFromASubdirectoryAndFromOutsideAnyRepository) {
    fs::path repository = makeRepository("R");
    fs::create_directories(repository / "a/b");
    Uuid id = Uuid::random();
    // Entered from a/b with the last argument true. The state records the repository root as
    // worktree and repository, and a/b as the working directory.
    ContinuityBriefing briefing =
        store.enter(id, repository / "a/b", WayloftHarness::claudeCode, std::nullopt, "harness-entry", true);
    auto state = savedState(id);
    EXPECT_EQ(std::string(state.at("worktree").as_string()), repository.string());
    EXPECT_EQ(std::string(state.at("repository").as_string()), repository.string());
    EXPECT_EQ(std::string(state.at("working_directory").as_string()), (repository / "a/b").string());
    EXPECT_EQ(briefing.repository, repository.string());
    ASSERT_TRUE(briefing.threadProvenance);
    EXPECT_EQ(briefing.threadProvenance->badge(), "Wayloft \u00B7 Claude Code");

    // plain is created with create_directories, not makeRepository. Its worktree is the directory
    // itself, and its observation has sources but no branch or head.
    fs::path plain = resolvedPath(temp.root() / "plain");
    fs::create_directories(plain);
    Uuid other = Uuid::random();
    store.enter(other, plain, WayloftHarness::zaz, std::nullopt, "harness-entry", false);
    EXPECT_EQ(std::string(savedState(other).at("worktree").as_string()), plain.string());
    const auto otherState = savedState(other);
    const auto& observation = otherState.at("evidence").as_array()[0].as_object();
    EXPECT_FALSE(observation.contains("branch"));
    EXPECT_FALSE(observation.contains("head"));
    EXPECT_TRUE(observation.contains("sources"));
}

TEST_F(ContinuitySessionTest, ASessionOfAnotherWorktreeIsRefusedUntouched) {
    fs::path first = makeRepository("R");
    fs::path second = makeRepository("S");
    Uuid id = Uuid::random();
    store.enter(id, first, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
    // Byte snapshots taken after the first enter. The refused enter from S must leave both files
    // unchanged.
    const std::string state = readAll(sessionFile(id, "state.json"));
    const std::string journalBytes = readAll(sessionFile(id, "journal.jsonl"));
    try {
        store.enter(id, second, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
        ADD_FAILURE();
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "Continuity session belongs to another worktree");
    }
    EXPECT_EQ(readAll(sessionFile(id, "state.json")), state);
    EXPECT_EQ(readAll(sessionFile(id, "journal.jsonl")), journalBytes);
}

TEST_F(ContinuitySessionTest, BindingAndProvenance) {
    const Uuid id = Uuid::random();
    // Only harness_bindings exists at the start. bind creates engine_session_id when needed, as
    // the check below shows.
    ContinuityState state{{"harness_bindings", boost::json::array()}};
    // Each harness is bound twice with the same session, yet only three bindings remain, so a
    // repeated binding is not duplicated.
    WayloftContinuityStore::bind(state, id, WayloftHarness::opencode, std::string("E"));
    WayloftContinuityStore::bind(state, id, WayloftHarness::opencode, std::string("E"));
    WayloftContinuityStore::bind(state, id, WayloftHarness::zaz, std::nullopt);
    WayloftContinuityStore::bind(state, id, WayloftHarness::zaz, std::nullopt);
    WayloftContinuityStore::bind(state, id, WayloftHarness::claudeCode, std::string("c"));
    const auto& bindings = state.at("harness_bindings").as_array();
    ASSERT_EQ(bindings.size(), 3u);
    // The entries keep the order of their first bind, so index 1 is zaz. Its missing session is
    // stored as null, and its attribution is the logical id in lower case.
    EXPECT_TRUE(bindings[1].at("session_id").is_null());
    EXPECT_EQ(std::string(bindings[1].at("attribution_session_id").as_string()), id.lower());
    EXPECT_EQ(state.at("engine_session_id"), "E");  // Claude Code and Zaz leave it alone
    EXPECT_TRUE(WayloftContinuityStore::hasBinding(state, WayloftHarness::claudeCode, "c"));
    EXPECT_FALSE(WayloftContinuityStore::hasBinding(state, WayloftHarness::zaz, "c"));

    struct Case {
        const char* name;
        ContinuityState state;
        bool knownNew;
        std::string badge;
    };
    // knownNew gives Wayloft as origin only when the state has no history. One intent entry
    // already makes the origin unknown. A valid existing origin is kept even with knownNew false.
    // A provenance that is not an object is replaced as if it were absent.
    const Case cases[] = {
        {"new thread", {}, true, "Wayloft \u00B7 Zaz"},
        {"known new but with history", {{"intent", boost::json::array{boost::json::object{}}}}, true,
         "Zaz \u00B7 origin unknown"},
        {"not known new", {}, false, "Zaz \u00B7 origin unknown"},
        {"existing origin kept",
         {{"thread_provenance", boost::json::parse(R"({"schema_version":1,"origin":{"harness":"opencode",)"
                                                   R"("via_wayloft":true},"current":{"harness":"opencode"}})")}},
         false, "Wayloft \u00B7 OpenCode"},
        {"damaged provenance replaced", {{"thread_provenance", "x"}}, true, "Wayloft \u00B7 Zaz"},
    };
    // c is a copy, so updateProvenance changes the copy and leaves the const cases untouched.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        WayloftContinuityStore::updateProvenance(c.state, WayloftHarness::zaz, c.knownNew);
        auto provenance = ThreadProvenance::decode(c.state.at("thread_provenance"));
        ASSERT_TRUE(provenance);
        EXPECT_EQ(provenance->badge(), c.badge);
        // running names the harness just passed, whatever the badge shows as origin.
        EXPECT_EQ(provenance->running(), "Wayloft \u00B7 Zaz");
    }
}

}  // namespace
}  // namespace wayloft::testing
