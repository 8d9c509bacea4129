// `wlft continuity`, `bearings`, `threads` and `config navigator` as users and plug-ins run them.
#include "continuity_fixture.hpp"

#include "harness/core/json_writer.hpp"
#include "support/child_process.hpp"

#include <sys/stat.h>

#include <fstream>

namespace wayloft::testing {
namespace {

using corvane::testing::fileMode;
using corvane::testing::ProcessOptions;
using corvane::testing::ProcessResult;
using corvane::testing::readAll;
using corvane::testing::writeRaw;

// Runs the built wlft binary against the continuity store from ContinuityFixture, using the
// fixture's repository, path and file helpers.
class ContinuityCommandTest : public ContinuityFixture {
protected:
    ProcessResult wlft(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
        return corvane::testing::runProcess(WLFT_BINARY, arguments, options);
    }
    // Enters R for OpenCode and answers the new session's id.
    Uuid enter(const fs::path& repository) {
        // The briefing's logical_session_id is dereferenced without a check, so callers depend on
        // enter succeeding.
        auto result = wlft({"continuity", "enter", "--harness", "opencode", "--repo", repository.string(), "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        auto briefing = boost::json::parse(result.out).as_object();
        return *Uuid::parse(briefing.at("logical_session_id").as_string());
    }
    // The lease names the session in uppercase and uses schema 2. It lets commands given no
    // --session-id find this session through the current-session lease.
    void writeLease(const Uuid& id) {
        writeRaw(paths().currentSessionLease(),
                 R"({"schema_version":2,"session_id":")" + id.upper() +
                     R"(","pid":1,"process_start_token":"t","repository":"\/r","mode":"normal",)"
                     R"("started_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00.125Z",)"
                     R"("activity":"idle","wayloft_version":"0.8.4","behavior_pack_version":"9","capabilities":{}})");
    }
};

TEST_F(ContinuityCommandTest, EnterRecordBriefingAndMutate) {
    fs::path repository = makeRepository("R", {{"AGENTS.md", "top\n"}, {"sub/AGENTS.md", "sub\n"}});
    // Entering from a subfolder keeps the repository root, and the briefing's working_directory is
    // given relative to it as "./sub".
    auto entered = wlft({"continuity", "enter", "--harness", "opencode", "--repo", (repository / "sub").string(),
                         "--json"});
    ASSERT_EQ(entered.status, 0) << entered.err;
    auto briefing = boost::json::parse(entered.out).as_object();
    EXPECT_EQ(briefing.at("schema_version"), 2);
    const std::string upper(briefing.at("logical_session_id").as_string());
    // The id is reported in the uppercase canonical form; parsing and re-rendering it gives the
    // same text.
    EXPECT_EQ(upper, Uuid::parse(upper)->upper());
    EXPECT_EQ(briefing.at("current").at("working_directory"), "./sub");
    const Uuid id = *Uuid::parse(upper);
    // Later commands pass the lowercase form, so session ids are accepted in either case.
    const std::string S = id.lower();

    // A verification record with exit code 0 is reported with passed true. The " : " spacing shows
    // the pretty-printed output form.
    auto recorded = wlft({"continuity", "record", "--session-id", S, "--harness", "opencode", "--kind",
                          "verification", "--text", "build", "--command", "make", "--exit-code", "0", "--json"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_NE(recorded.out.find("\"passed\" : true"), std::string::npos) << recorded.out;
    const auto recordID = boost::json::parse(recorded.out).at("id");

    // A fresh briefing lists the just-recorded evidence under the id the record command returned.
    auto refreshed = wlft({"continuity", "briefing", "--session-id", S, "--json"});
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const auto refreshedBriefing = boost::json::parse(refreshed.out);
    const auto& evidence = refreshedBriefing.at("evidence").as_array();
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0].at("id"), recordID);
    // The session folder is private (0700), and its state and journal files are 0600.
    EXPECT_EQ(fileMode(store.sessionDirectory(id)), 0700u);
    EXPECT_EQ(fileMode(sessionFile(id, "state.json")), 0600u);
    EXPECT_EQ(fileMode(sessionFile(id, "journal.jsonl")), 0600u);

    // Without --json, the briefing is plain text, with the counts joined by middle dots.
    auto text = wlft({"continuity", "briefing", "--session-id", S});
    EXPECT_EQ(text.out, "Wayloft session: " + S + "\nRepository: " + repository.string() +
                            "\nBranch: main\nIntent records: 0 \u00B7 advisory notes: 0 \u00B7 recent evidence: 1\n");

    ProcessOptions bind;
    // The mutation is read from stdin as JSON. Binding zaz adds a second harness binding next to
    // the opencode one made at entry.
    bind.input = R"({"operation":"bind","repository":")" + repository.string() +
                 R"(","harness":"zaz","session_id":"z1"})";
    auto bound = wlft({"continuity", "mutate", "--session-id", S}, bind);
    ASSERT_EQ(bound.status, 0) << bound.err;
    auto result = boost::json::parse(bound.out).as_object();
    // A metadata-only mutation returns no record, and its journal line is filed under the metadata
    // collection.
    EXPECT_FALSE(result.contains("record"));
    EXPECT_EQ(result.at("state").at("harness_bindings").as_array().size(), 2u);
    EXPECT_EQ(journal(id).back().at("collection"), "metadata");

    ProcessOptions array;
    array.input = "[1]";
    // Input that parses as JSON but is not an object is refused with the same message as invalid
    // JSON.
    auto refused = wlft({"continuity", "mutate", "--session-id", S}, array);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "wlft: Invalid JSON from continuity mutation\n");
}

TEST_F(ContinuityCommandTest, MessagesWithoutASessionOrWithBadArguments) {
    // S is a well-formed UUID that is never entered, so argument checks are reached without a
    // session existing.
    const std::string S = "a1b2c3d4-e5f6-4789-8abc-def012345678";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // The usage error is the golden help text after a "wlft: " prefix.
    const std::string usage = "wlft: " + readAll(fs::path(WAYLOFT_TEST_DIR) / "golden/help/continuity.txt");
    // bearings reports a malformed id as no session, while continuity commands call it an invalid
    // UUID. Harness names are case-sensitive. A missing --text or an unknown kind gets usage, an
    // --exit-code of 1.5 is not an integer, and a value beginning with "-" counts as missing.
    const Case cases[] = {
        {{"bearings"}, "wlft: No Wayloft continuity session. Start wlft first.\n"},
        {{"bearings", "--session-id", "nope"}, "wlft: No Wayloft continuity session. Start wlft first.\n"},
        {{"continuity", "briefing"}, "wlft: No Wayloft continuity session\n"},
        {{"continuity", "record", "--harness", "zaz", "--kind", "intent", "--text", "x"},
         "wlft: No Wayloft continuity session\n"},
        {{"continuity", "briefing", "--session-id", "nope"}, "wlft: Invalid Wayloft session UUID\n"},
        {{"continuity", "mutate"}, "wlft: Invalid Wayloft session UUID\n"},
        {{"continuity", "enter", "--harness", "OpenCode"}, "wlft: Harness must be opencode, zaz, or claude-code\n"},
        {{"continuity", "record", "--session-id", S, "--harness", "zaz", "--kind", "intent"}, usage},
        {{"continuity", "record", "--session-id", S, "--harness", "zaz", "--kind", "note", "--text", "x"}, usage},
        {{"continuity", "record", "--session-id", S, "--harness", "zaz", "--kind", "verification", "--text", "x",
          "--exit-code", "1.5"},
         "wlft: Exit code must be an integer\n"},
        {{"continuity", "record", "--session-id", S, "--exit-code", "-1"}, "wlft: Missing value for --exit-code\n"},
        {{"continuity"}, usage},
        {{"continuity", "leave"}, usage},
        {{"continuity", "enter", "extra"}, "wlft: Unexpected argument 'extra'.\n"},
    };
    for (const auto& c : cases) {
        // The last argument labels each case, which is enough to tell the cases apart.
        SCOPED_TRACE(c.arguments.back());
        auto result = wlft(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
    }
    // Nothing was created by a refused command.
    EXPECT_FALSE(fs::exists(store.continuityDirectory()));

    ProcessOptions huge;
    // (64u << 20) + 1 = 67108865 bytes is one byte over the 64 MiB input limit.
    huge.input = std::string((64u << 20) + 1, ' ');
    auto tooLarge = wlft({"continuity", "mutate", "--session-id", S}, huge);
    EXPECT_EQ(tooLarge.err, "wlft: Continuity mutation is larger than 64 MiB\n");
    EXPECT_FALSE(fs::exists(store.continuityDirectory()));

    // A record for a session that was never entered creates nothing.
    auto never = wlft({"continuity", "record", "--session-id", S, "--harness", "zaz", "--kind", "intent", "--text",
                       "x"});
    EXPECT_EQ(never.status, 1);
    EXPECT_FALSE(fs::exists(store.continuityDirectory()));
}

TEST_F(ContinuityCommandTest, WithoutASessionIDTheLeasesSessionIsUsed) {
    fs::path repository = makeRepository("R");
    Uuid id = enter(repository);
    writeLease(id);
    // The session comes from the lease. The text's surrounding spaces are trimmed ("  ship it " is
    // stored as "ship it"), and the confirmation prints the lowercase id.
    auto recorded = wlft({"continuity", "record", "--harness", "claude-code", "--kind", "intent", "--text", "  ship it "});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.out, "Recorded intent in Wayloft session " + id.lower() + "\n");
    // A malformed --session-id to bearings falls back to the lease's session instead of failing.
    auto bearings = wlft({"bearings", "--session-id", "not-a-uuid"});
    ASSERT_EQ(bearings.status, 0) << bearings.err;
    auto state = boost::json::parse(bearings.out).as_object();
    EXPECT_EQ(state.at("intent").as_array().back().at("text"), "ship it");
    EXPECT_EQ(wlft({"continuity", "briefing"}).status, 0);
}

TEST_F(ContinuityCommandTest, BearingsRecoversWhatTheJournalHoldsBeyondTheState) {
    fs::path repository = makeRepository("R");
    Uuid id = enter(repository);
    // A line the state never saw: a later process journaled it and died.
    ContinuityState ahead = store.loadState(id);
    // The record goes to the journal through the store without the saved state following. Entry's
    // observation is revision 1, so this line is revision 2.
    store.appendRecord(ahead, id, "intent", {{"kind", "human_intent"}, {"text", "recovered"}});
    auto bearings = wlft({"bearings", "--session-id", id.upper()});
    ASSERT_EQ(bearings.status, 0) << bearings.err;
    auto state = boost::json::parse(bearings.out).as_object();
    EXPECT_EQ(state.at("intent").as_array().back().at("text"), "recovered");
    // bearings replays the journal's extra line and also writes the recovered revision 2 back to
    // state.json.
    EXPECT_EQ(state.at("revision"), 2);
    EXPECT_EQ(savedState(id).at("revision"), 2);
}

TEST_F(ContinuityCommandTest, EightConcurrentRecordsAllLand) {
    fs::path repository = makeRepository("R");
    Uuid id = enter(repository);
    std::vector<int> pids;
    // Eight separate processes record into the same session at once, so writes must be serialised
    // across processes.
    for (int i = 0; i < 8; ++i)
        pids.push_back(corvane::testing::startProcess({WLFT_BINARY, "continuity", "record", "--session-id", id.lower(),
                                                       "--harness", "opencode", "--kind", "intent", "--text",
                                                       "note " + std::to_string(i)}));
    for (int pid : pids) EXPECT_EQ(corvane::testing::waitProcess(pid), 0);
    auto lines = journal(id);
    // Revisions run 1 to 9 with no gap or repeat, so no concurrent write was lost or numbered
    // twice.
    ASSERT_EQ(lines.size(), 9u);  // the entry's observation and eight records
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].at("revision"), static_cast<int>(i + 1));
    auto state = savedState(id);
    EXPECT_EQ(state.at("intent").as_array().size(), 8u);
    EXPECT_EQ(state.at("revision"), 9);
}

TEST_F(ContinuityCommandTest, SourcesThatCouldHangOrLeakAreUnavailable) {
    fs::path repository = makeRepository("R");
    // There are three unreadable sources: a 2 << 20 byte README over the size bound, a FIFO
    // waypoint that would block a reader, and a CLAUDE.md symlink pointing outside the repository.
    writeRaw(repository / "README.md", std::string(2 << 20, 'a'));
    fs::create_directories(repository / "docs/waypoints");
    ASSERT_EQ(::mkfifo((repository / "docs/waypoints/2026-01-01.md").c_str(), 0600), 0);
    writeRaw(temp.root() / "private.txt", "the secret outside\n");
    fs::create_symlink(temp.root() / "private.txt", repository / "CLAUDE.md");

    ProcessOptions options;
    // The timeout turns a hang on the FIFO into a failed assertion instead of a stuck test.
    options.timeout = std::chrono::seconds(20);
    auto entered = wlft({"continuity", "enter", "--harness", "zaz", "--repo", repository.string(), "--json"},
                        options);
    ASSERT_FALSE(entered.timedOut);
    ASSERT_EQ(entered.status, 0) << entered.err;
    const auto briefing = boost::json::parse(entered.out);
    const Uuid id = *Uuid::parse(briefing.at("logical_session_id").as_string());
    const auto& sources = briefing.at("current").at("sources").as_array();
    ASSERT_EQ(sources.size(), 3u);
    for (const auto& source : sources)
        EXPECT_EQ(source.at("unavailable"), "not a bounded UTF-8 text file") << writeJSON(source);
    for (const char* name : {"state.json", "journal.jsonl"})
        EXPECT_EQ(readAll(sessionFile(id, name)).find("the secret outside"), std::string::npos) << name;
    EXPECT_EQ(wlft({"bearings", "--session-id", id.lower()}).out.find("the secret outside"), std::string::npos);
}

TEST_F(ContinuityCommandTest, ThreadsAsTextAndJSON) {
    // With no sessions, the text form prints a notice and JSON prints an empty array.
    auto empty = wlft({"threads"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No Wayloft-tracked threads yet.\n");
    EXPECT_EQ(wlft({"threads", "--json"}).out, "[]\n");

    const Uuid older = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    const Uuid newer = *Uuid::parse("22222222-2222-4222-8222-222222222222");
    writeState(older, R"({"schema_version":2,"repository":"/w/site","updated_at":"2026-03-01T00:00:00Z",)"
                      R"("harness_bindings":[{"harness":"zaz","last_seen_at":"2026-03-01T00:00:00Z"}]})");
    writeState(newer, R"({"schema_version":2,"repository":"/w/app","updated_at":"2026-03-02T00:00:00Z",)"
                      R"("intent":[{"text":"  fix\n the   build "}],"thread_provenance":{"schema_version":1,)"
                      R"("origin":{"harness":"opencode","via_wayloft":true},"current":{"harness":"claude-code"}}})");
    // Threads are ordered newest updated_at first. Intent text has its whitespace collapsed ("
    // fix\n the   build " becomes "fix the build"). Without intent, the title is the repository's
    // last path part ("site"). Without provenance, the origin is unknown and the last recorded
    // binding is shown.
    auto listed = wlft({"threads"});
    EXPECT_EQ(listed.out, "[Wayloft \u00B7 OpenCode] fix the build\n"
                          "  Running: Wayloft \u00B7 Claude Code \u00B7 22222222-2222-4222-8222-222222222222\n"
                          "[Zaz \u00B7 origin unknown] site\n"
                          "  Running: Last recorded: Zaz \u00B7 11111111-1111-4111-8111-111111111111\n");
    auto json = boost::json::parse(wlft({"threads", "--json"}).out).as_array();
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0].at("id"), "22222222-2222-4222-8222-222222222222");
    // A thread without provenance omits the key from the JSON instead of writing null.
    EXPECT_FALSE(json[1].as_object().contains("provenance"));
}

TEST_F(ContinuityCommandTest, DamagedFilesAreNamedWithTheParsersReason) {
    const Uuid id = enter(makeRepository("R"));
    const fs::path state = paths().root() / "continuity" / id.lower() / "state.json";
    const fs::path navigator = paths().config() / "navigator.json";
    const std::vector<std::string> briefing{"continuity", "briefing", "--session-id", id.lower(), "--json"};
    struct Case {
        fs::path file;
        std::string text;
        std::vector<std::string> arguments;
        std::string reason;
    };
    // An empty or truncated file reads as incomplete JSON, and a missing colon or bare word as a
    // syntax error. The message names the file's full path and the file is left as it was.
    const Case cases[] = {
        {state, "", briefing, "incomplete JSON"},
        {state, "{\"schema_version\":2,", briefing, "incomplete JSON"},
        {state, "{\"schema_version\" 2}", briefing, "syntax error"},
        {navigator, "", {"config", "navigator"}, "incomplete JSON"},
        {navigator, "{\"mode\":active}", {"config", "navigator"}, "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + " holding " + c.text);
        writeRaw(c.file, c.text);
        auto result = wlft(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "wlft: Invalid JSON in " + c.file.string() + ": " + c.reason + "\n");
        EXPECT_EQ(readAll(c.file), c.text) << "left as it was";
    }
}

TEST_F(ContinuityCommandTest, ConfigNavigator) {
    const fs::path settings = paths().config() / "navigator.json";
    // Without --mode, the options are only shown and nothing is saved.
    auto shown = wlft({"config", "navigator", "--provider", "p"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(boost::json::parse(shown.out).at("provider"), "p");
    EXPECT_FALSE(fs::exists(settings));

    auto saved = wlft({"config", "navigator", "--mode", "active"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(fileMode(settings), 0600u);
    // Saving writes compact JSON at mode 0600, with a default ceiling of 2048 output tokens.
    EXPECT_EQ(readAll(settings), R"({"schema_version":1,"mode":"active","max_output_tokens":2048})");

    // "12k" is not a number, a leading "+" is accepted, and 99 parses but is below the 128 to
    // 16384 range.
    auto bad = wlft({"config", "navigator", "--max-output-tokens", "12k"});
    EXPECT_EQ(bad.err, "wlft: Invalid output token ceiling\n");
    auto plus = wlft({"config", "navigator", "--max-output-tokens", "+4096"});
    EXPECT_EQ(boost::json::parse(plus.out).at("max_output_tokens"), 4096);
    auto range = wlft({"config", "navigator", "--max-output-tokens", "99"});
    EXPECT_EQ(range.err, "wlft: Navigator requires active or model mode, provider/model in model mode, and "
                         "128\u201316384 output tokens\n");

    // A corvane stand-in that is compatible and lists the model m for the provider p.
    const fs::path corvane = temp.root() / "bin/corvane";
    writeRaw(corvane, "#!/bin/sh\n"
                      "case \"$1\" in\n"
                      "--version) echo 1.20.0;;\n"
                      "capabilities) echo '{\"active_model_aliasing\":1,\"attributed_usage\":2,\"fernhold_route\":1,"
                      "\"independent_request\":2,\"page_agent_copy\":1,\"request_attribution\":2,\"route_control\":2,"
                      "\"route_metadata\":2,\"route_test\":1,\"session_storage\":2}';;\n"
                      "models) [ \"$3\" = p ] && echo '{\"models\":[{\"id\":\"m\"}]}';;\n"
                      "esac\n");
    // owner_all makes the script executable so wlft can run it.
    fs::permissions(corvane, fs::perms::owner_all);
    ProcessOptions withCorvane;
    withCorvane.environment["WLFT_CORVANE_PATH"] = corvane.string();
    const std::string before = readAll(settings);
    // A model missing from the provider's catalog is refused before anything is written, so the
    // settings keep their earlier bytes.
    auto unknown = wlft({"config", "navigator", "--mode", "model", "--provider", "p", "--model", "other"}, withCorvane);
    EXPECT_EQ(unknown.err, "wlft: Navigator model is not present in Corvane's current provider catalog\n");
    EXPECT_EQ(readAll(settings), before);
    auto model = wlft({"config", "navigator", "--mode", "model", "--provider", "p", "--model", "m"}, withCorvane);
    ASSERT_EQ(model.status, 0) << model.err;
    EXPECT_EQ(boost::json::parse(model.out).at("mode"), "model");
    EXPECT_EQ(boost::json::parse(readAll(settings)).at("model"), "m");
}

}  // namespace
}  // namespace wayloft::testing
