// `corvane sessions list` and `corvane sessions show` over a journal and an archive file.
#include "cli/commands/sessions/sessions_show_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/session_report_store.hpp"
#include "journal_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::journalEvent;
using testing::runCorvane;
using testing::writeEvents;

const std::string sessionA = "5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
const std::string sessionAUpper = "5F0C1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";

// Each test gets its own temporary home through `home`, so the journal, archive, lock and log
// paths the tests touch start out absent.
class SessionsCommandTest : public ::testing::Test {
protected:
    // Session A spread over the journal and an archive (one event in both), a session of one
    // request, and two ids that differ only in letter case.
    void writeFixture() {
        // Builds a journal event for `sessionA` unless another session is given, and overrides its
        // duration so that the show output exercises the duration text.
        auto event = [](const std::string& time, const std::string& model, std::int64_t prompt,
                        std::int64_t completion, double duration, const std::string& session = sessionA) {
            auto e = journalEvent("cli", session, time, model, prompt, completion);
            e.record.durationSeconds = duration;
            return e;
        };
        // The four durations cover both sides of the one-second threshold: 0.9994 prints as 999ms,
        // 0.9996 rounds up to 1000ms but stays in milliseconds, 1.0 prints as 1.00s and 12.5
        // prints as 12.50s.
        const auto a1 = event("2026-03-01T10:00:00Z", "m1", 100, 50, 0.9994);
        const auto a2 = event("2026-03-01T10:00:01Z", "m2", 200, 20, 0.9996);
        const auto a3 = event("2026-03-01T10:00:02Z", "m3", 1, 2, 1.0);
        const auto a4 = event("2026-03-01T10:00:03Z", "m4", 3, 4, 12.5);
        // Shares a2's timestamp but lives in the journal, and the show test expects it listed
        // before m2 at that tie.
        const auto tie = event("2026-03-01T10:00:01Z", "tie-journal", 6, 4, 0.0004);
        // The only wayloft session and the newest-ended one; its default tokens add up to the 15
        // that list prints.
        auto single = journalEvent("wayloft", "session-b", "2026-03-01T11:00:00Z");
        // Case-Id ends an hour after case-id, which decides both their list order and the header
        // that show picks for a case-insensitive id.
        const auto upper = journalEvent("cli", "Case-Id", "2026-03-01T09:00:00Z");
        const auto lower = journalEvent("cli", "case-id", "2026-03-01T08:00:00Z");
        // Written out of time order, so any sorting in the output comes from the commands. a3 is
        // written to both files but counted once: session A has 5 requests, with prompt
        // 100+200+1+3+6=310 and completion 50+20+2+4+4=80, making 390 tokens.
        writeEvents(testing::journalPath(), {a4, a1, lower, a3, tie, single});
        // The archive contributes a2 and Case-Id, and repeats a3 from the journal.
        writeEvents(testing::archivePath(), {a2, upper, a3});
    }

    testing::TempHome home;
};

// Sessions are ordered by end time but each line prints the start time. Session A ends at 10:00:03
// and prints 10:00:00. Case-Id and case-id stay as two separate sessions in the list.
TEST_F(SessionsCommandTest, ListPrintsOneLinePerSessionNewestEndedFirst) {
    writeFixture();
    const auto result = runCorvane({"sessions", "list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "session-b  [wayloft]  1 request  15 tokens  2026-03-01T11:00:00Z\n" + sessionA +
                  "  [cli]  5 requests  390 tokens  2026-03-01T10:00:00Z\n"
                  "Case-Id  [cli]  1 request  15 tokens  2026-03-01T09:00:00Z\n"
                  "case-id  [cli]  1 request  15 tokens  2026-03-01T08:00:00Z\n");

    const auto json = runCorvane({"sessions", "list", "--json"});
    EXPECT_EQ(json.status, 0);
    const auto envelope = json::parse(json.out).as_object();
    EXPECT_EQ(envelope.at("ok"), true);
    EXPECT_EQ(envelope.at("command"), "sessions list");
    // A successful list suggests no next actions.
    EXPECT_EQ(envelope.at("next_actions"), boost::json::array());
    const auto& sessions = envelope.at("data").at("sessions").as_array();
    ASSERT_EQ(sessions.size(), 4u);
    // Entry 1 is session A; the duplicated a3 is not counted twice in its totals or request count.
    EXPECT_EQ(sessions[1], json::parse(R"({"id":")" + sessionA + R"(","source":"cli","request_count":5,)"
                                       R"("total_prompt_tokens":310,"total_completion_tokens":80,"total_tokens":390,)"
                                       R"("started_at":"2026-03-01T10:00:00Z","ended_at":"2026-03-01T10:00:03Z"})"));
}

TEST_F(SessionsCommandTest, EmptyOrUnreadableJournalsListNothing) {
    auto list = [] { return runCorvane({"sessions", "list"}); };
    auto listJson = [] { return runCorvane({"sessions", "list", "--json"}); };
    // The data object written back out, so the check compares its exact serialized form.
    const std::string emptyData = R"({"sessions":[]})";

    // No journal folder at all: nothing to say, no warning.
    auto result = list();
    // With no journal folder, the result is a success with the empty-state text and a silent
    // stderr.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "No recorded sessions yet.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(json::write(json::parse(listJson().out).at("data")), emptyData);

    // A journal whose lock cannot be taken: the same output, and one warning.
    writeFixture();
    // A folder at the lock path is what keeps the lock from being taken here.
    fs::create_directories(SessionReportStore::lockURL(testing::journalPath()));
    result = list();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "No recorded sessions yet.\n");
    // `rfind(prefix, 0) == 0` checks that stderr starts with the warning.
    EXPECT_EQ(result.err.rfind("Warning: could not read the session journal: ", 0), 0u) << result.err;
    // A single newline means the warning is printed once, not once per file read.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    const auto json = listJson();
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json::write(json::parse(json.out).at("data")), emptyData);

    // show finds nothing there either, and says why.
    const auto show = runCorvane({"sessions", "show", sessionA});
    // show still fails with E060, but only after the journal warning explains why nothing was
    // found.
    EXPECT_EQ(show.status, 1);
    EXPECT_NE(show.err.find("Warning: could not read the session journal: "), std::string::npos) << show.err;
    EXPECT_NE(show.err.find("Error [E060]"), std::string::npos) << show.err;
}

TEST_F(SessionsCommandTest, AJournalThatIsNotARegularFileIsReportedAsUnreadable) {
    // Each name is the phrase the warning must contain. The symlink to /dev/null makes the journal
    // path resolve to a device.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
        {"a folder", [](const fs::path& journal) { fs::create_directories(journal); }},
        {"a FIFO", [](const fs::path& journal) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
        {"a device", [](const fs::path& journal) { fs::create_symlink("/dev/null", journal); }},
    };
    const auto journal = testing::journalPath();
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        // Clears whatever the previous kind left at the journal path.
        fs::remove_all(journal);
        fs::create_directories(journal.parent_path());
        make(journal);
        // The expected message carries two prefixes: the command's warning prefix, followed by the
        // store's own "Could not read the session journal" error.
        const std::string warning = "Warning: could not read the session journal: Could not read the session journal " +
                                    journal.string() + ": it is " + kind + ", not a regular file.\n";
        const auto list = runCorvane({"sessions", "list"});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.out, "No recorded sessions yet.\n");
        EXPECT_EQ(list.err, warning);
        const auto show = runCorvane({"sessions", "show", sessionA});
        EXPECT_EQ(show.status, 1);
        // show prints the same warning first and then fails with E060.
        EXPECT_EQ(show.err.rfind(warning, 0), 0u) << show.err;
        EXPECT_NE(show.err.find("Error [E060]"), std::string::npos) << show.err;
    }
}

TEST_F(SessionsCommandTest, ShowPrintsTheSessionEarliestFirstWhateverTheCaseOfTheId) {
    writeFixture();
    // Requests are listed oldest first. The tie-journal request comes before m2 even though both
    // have the same timestamp, and the durations render as ms below one second and with two
    // decimals from one second up.
    const std::string requests =
        "Session " + sessionA + " [cli]\n"
        "Requests: 5  Tokens: 390 (prompt: 310, completion: 80)\n"
        "  2026-03-01T10:00:00Z  m1  150 tokens  999ms  /v1/chat/completions\n"
        "  2026-03-01T10:00:01Z  tie-journal  10 tokens  0ms  /v1/chat/completions\n"
        "  2026-03-01T10:00:01Z  m2  220 tokens  1000ms  /v1/chat/completions\n"
        "  2026-03-01T10:00:02Z  m3  3 tokens  1.00s  /v1/chat/completions\n"
        "  2026-03-01T10:00:03Z  m4  7 tokens  12.50s  /v1/chat/completions\n";
    // The upper-case id still finds the lower-case session.
    auto result = runCorvane({"sessions", "show", sessionAUpper});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, requests);

    // Asked for logs without a log key (and without a Secret Service): an empty list, silently.
    result = runCorvane({"sessions", "show", sessionAUpper, "--include-logs"});
    // With no stored key, asking for logs adds a line reporting 0 records, and nothing is written
    // to stderr.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, requests + "\nInput/output logs: 0 records\n");

    auto data = json::parse(runCorvane({"sessions", "show", sessionA, "--json"}).out).at("data").as_object();
    // Without --include-logs the JSON data has no "logs" key at all, rather than an empty list.
    EXPECT_FALSE(data.contains("logs"));
    EXPECT_EQ(data.at("summary").at("request_count"), 5);
    const auto& recorded = data.at("requests").as_array();
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded[1].at("model"), "tie-journal");
    // JSON keeps the raw duration of 0.0004 seconds; only the text output rounds it to 0ms.
    EXPECT_EQ(recorded[1].at("durationSeconds"), 0.0004);
    EXPECT_EQ(recorded[0].at("timestamp"), "2026-03-01T10:00:00Z");
    data = json::parse(runCorvane({"sessions", "show", sessionA, "--json", "--include-logs"}).out).at("data").as_object();
    // With the flag, "logs" is present as an empty array.
    EXPECT_EQ(data.at("logs"), boost::json::array());

    // Ids that differ only in case: the newest-ended exact id heads, every matching request is listed.
    result = runCorvane({"sessions", "show", "CASE-ID"});
    // CASE-ID matches both Case-Id and case-id. The header names Case-Id because it ended later
    // (09:00 against 08:00), and the requests from both sessions follow.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "Session Case-Id [cli]");
    EXPECT_NE(result.out.find("08:00:00Z"), std::string::npos);
    EXPECT_NE(result.out.find("09:00:00Z"), std::string::npos);
}

TEST_F(SessionsCommandTest, ShowReportsAnUnknownIdAsE060) {
    writeFixture();
    // Ids are not trimmed, so a leading space or a trailing tab does not match session-b. The
    // error quotes the id exactly as it was given.
    for (const std::string id : {"nope", " session-b", "session-b\t"}) {
        auto result = runCorvane({"sessions", "show", id});
        EXPECT_EQ(result.status, 1) << id;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error [E060]: No recorded session found with ID '" + id +
                                  "'.\n  Hint: Run 'corvane sessions list' to see recorded session IDs.\n");
    }
    const auto json = runCorvane({"sessions", "show", "nope", "--json", "--include-logs"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    // In JSON mode the error goes to stdout as an envelope with sorted keys, and stderr stays
    // empty.
    EXPECT_EQ(json.out,
              R"({"command":"sessions show","error":{"code":"E060","message":"No recorded session found with ID 'nope'.",)"
              R"("recoverable":true,"suggestion":"Run 'corvane sessions list' to see recorded session IDs."},)"
              R"("next_actions":[],"ok":false,"schema_version":1})"
              "\n");
}

TEST_F(SessionsCommandTest, DamagedFiguresNeverStopTheCommands) {
    // Both token counts are at the int64 limit, so any sum involving them overflows unless it is
    // clamped.
    auto huge = journalEvent("cli", "damaged", "2026-03-01T10:00:00Z", "m", INT64_MAX, INT64_MAX);
    // A negative duration, which the text output must show as "?".
    huge.record.durationSeconds = -1e300;
    writeEvents(testing::journalPath(), {huge, journalEvent("cli", "damaged", "2026-03-01T10:00:01Z", "m", 5, 5)});
    const auto list = runCorvane({"sessions", "list"});
    EXPECT_EQ(list.status, 0);
    // INT64_MAX + INT64_MAX + 5 + 5 clamps to INT64_MAX instead of wrapping around, and the
    // command still exits 0.
    EXPECT_EQ(list.out, "damaged  [cli]  2 requests  9223372036854775807 tokens  2026-03-01T10:00:00Z\n");
    const auto show = runCorvane({"sessions", "show", "damaged"});
    EXPECT_EQ(show.status, 0);
    // The huge request's own total clamps too, and its duration prints as "?".
    EXPECT_NE(show.out.find("  m  9223372036854775807 tokens  ?  /v1/chat/completions\n"), std::string::npos)
        << show.out;
}

TEST(SessionDurationTextTest, RoundsBelowASecondAndShowsTwoDecimalsFromOneOn) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.9994, "999ms"}, {0.9996, "1000ms"}, {0.0004, "0ms"},   {0.25, "250ms"},
        {1.0, "1.00s"},    {12.5, "12.50s"},   {-0.5, "?"},       {-26.991409, "?"},  {std::nan(""), "?"},
        {std::numeric_limits<double>::infinity(), "?"},           {-std::numeric_limits<double>::infinity(), "?"},
        {-1e300, "?"},     {1e308, "?"},       {-1e308, "?"},    {1e16, "?"},
        {9.2e15, "9200000000000000.00s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(cli::sessionDurationText(seconds), text) << seconds;
}

// The decrypted log records of a session, with a log key in a private Secret Service.
class SessionsShowLogsTest : public SessionsCommandTest {
protected:
    // Points the child process at the private bus, with an owner-only runtime folder beside it.
    std::map<std::string, std::optional<std::string>> environment(const std::string& bus) {
        const auto runtime = home.root() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        return {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", runtime.string()}};
    }

    void storeKey(const testing::SecretServiceSession& service, const std::string& value) {
        // storeItem returns an empty string on success, and any other text is the error.
        ASSERT_EQ(service.storeItem("corvane", "INPUT_OUTPUT_LOGGING_KEY", value), "");
    }

    // Every record uses the same timestamp, and its input body is the marker text that the tests
    // check to make sure text mode never prints it.
    static InputOutputLogRecord logRecord(const std::string& session, const std::string& model,
                                          std::optional<std::int64_t> status, bool streaming) {
        InputOutputLogRecord record;
        record.id = Uuid::random();
        record.timestamp = *dates::parseIso8601("2026-03-01T10:00:05Z");
        record.source = "cli";
        record.sessionID = session;
        record.path = "/v1/chat/completions";
        record.model = model;
        record.provider = "ollama";
        record.wasStreaming = streaming;
        record.statusCode = status;
        record.input = InputOutputLogContent::utf8("the secret prompt");
        return record;
    }
};

TEST_F(SessionsShowLogsTest, ListsTheRecordsOfTheSessionAndWarnsWhenTheyCannotBeRead) {
    // These tests need a Secret Service program, and are skipped when it is not installed.
    if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    testing::SecretServiceSession service(home.root() / "bus");
    writeFixture();
    // The key is stored in the Secret Service as base64, while the store in this test seals
    // records with the raw 32 bytes.
    const std::string key(32, '\x07');
    storeKey(service, base64::encode(key));
    InputOutputLogStore store(InputOutputLogStore::defaultURL(), key);
    // A record with an upper-case session id still belongs to session A when shown.
    store.append(logRecord(sessionAUpper, "model-x", 200, true));
    store.append(logRecord("session-b", "model-z", 200, false));
    // A missing status code prints as "status=?".
    store.append(logRecord(sessionA, "model-y", std::nullopt, false));

    testing::ProcessOptions options;
    options.environment = environment(service.address());
    auto result = runCorvane({"sessions", "show", sessionA, "--include-logs"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The log section starts at the blank line after the requests.
    const auto logs = result.out.substr(result.out.find("\n\n"));
    // Only session A's two records appear; the session-b record is filtered out.
    EXPECT_EQ(logs,
              "\n\nInput/output logs: 2 records\n"
              "  2026-03-01T10:00:05Z  model-x  streaming  status=200\n"
              "  2026-03-01T10:00:05Z  model-y  non-streaming  status=?\n");
    EXPECT_EQ(result.out.find("the secret prompt"), std::string::npos) << "no body in text";

    result = runCorvane({"sessions", "show", "session-b", "--include-logs"}, options);
    // A single record is written as "1 record", in the singular.
    EXPECT_NE(result.out.find("\n\nInput/output logs: 1 record\n  "), std::string::npos) << result.out;

    const auto json = runCorvane({"sessions", "show", sessionA, "--include-logs", "--json"}, options);
    const auto data = json::parse(json.out).at("data").as_object();
    ASSERT_EQ(data.at("logs").as_array().size(), 2u);
    // JSON carries the decrypted input body that text mode leaves out.
    EXPECT_EQ(data.at("logs").at(0).at("input").at("text"), "the secret prompt");
    EXPECT_EQ(data.at("logs").at(1).at("model"), "model-y");

    // Lines that do not open (one not sealed with this key, one cut off by a full disk with the
    // next record glued on): skipped and counted in one warning, the readable records still shown.
    {
        // A second log sealed with the same key, used only to obtain one valid sealed line.
        InputOutputLogStore other(InputOutputLogStore::defaultURL() += ".other", key);
        other.append(logRecord(sessionA, "glued-on", 200, false));
        std::string glued;
        // Reads that line, skipping any leading whitespace.
        std::getline(std::ifstream(other.url()) >> std::ws, glued);
        // Appends two damaged lines: one that is not a sealed record at all, and a 57-character
        // prefix of the valid line with the full line glued on after it.
        std::ofstream(InputOutputLogStore::defaultURL(), std::ios::app)
            << "bm90IGEgc2VhbGVkIHJlY29yZA==\n" << glued.substr(0, 57) << glued << "\n";
    }
    // A record written after the damage must still be read.
    store.append(logRecord(sessionA, "model-after", 200, false));
    result = runCorvane({"sessions", "show", sessionA, "--include-logs"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("  m4  7 tokens  12.50s"), std::string::npos);
    // The count of 3 is model-x, model-y and model-after; the glued-on record is lost along with
    // its damaged line.
    EXPECT_NE(result.out.find("\n\nInput/output logs: 3 records\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  model-after  non-streaming  status=200\n"), std::string::npos) << result.out;
    // Both damaged lines are reported together in a single warning.
    EXPECT_EQ(result.err, "Warning: skipped 2 damaged lines of the input/output log " +
                              InputOutputLogStore::defaultURL().string() + ".\n");

    // A stored key that is not 32 bytes: no log list, one warning.
    const std::string warning = "Warning: could not read the input/output logs: ";
    // A five-byte key is rejected: the logs come back as an empty array, with a warning on stderr.
    storeKey(service, base64::encode("short"));
    result = runCorvane({"sessions", "show", sessionA, "--include-logs", "--json"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(json::parse(result.out).at("data").at("logs"), boost::json::array());
    EXPECT_EQ(result.err.rfind(warning, 0), 0u) << result.err;
}

// A key replaced or lost under a log: the log is named as one that cannot be opened, never shown as
// "0 records", and left as it is.
TEST_F(SessionsShowLogsTest, ALogItsKeyCannotOpenIsSaidToBeUnreadableNotEmpty) {
    if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    testing::SecretServiceSession service(home.root() / "bus");
    writeFixture();
    // No key is stored in the Secret Service yet; each case below sets up the key situation it
    // tests.
    const std::string key(32, '\x07');
    InputOutputLogStore store(InputOutputLogStore::defaultURL(), key);
    for (const auto* model : {"model-x", "model-y", "model-z"}) store.append(logRecord(sessionA, model, 200, false));
    const auto log = InputOutputLogStore::defaultURL().string();
    // Snapshot of the log's bytes, used to prove the command leaves the file untouched.
    const auto before = testing::fileBytes(log);
    testing::ProcessOptions options;
    options.environment = environment(service.address());

    struct Case {
        const char* name;
        std::function<void()> keyChange;
        std::string reason;
    };
    // The cases run in order, so "no key" clears the key that "another key" stored just before.
    const std::vector<Case> cases = {
        {"another key", [&] { storeKey(service, base64::encode(std::string(32, '\x08'))); },
         "the log " + log + " does not open with the current key"},
        {"no key", [&] { ASSERT_EQ(service.clearItem("corvane", "INPUT_OUTPUT_LOGGING_KEY"), ""); },
         "the log " + log + " exists, but there is no key to open it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.keyChange();
        auto result = runCorvane({"sessions", "show", sessionA, "--include-logs"}, options);
        EXPECT_EQ(result.status, 0);
        // Text mode ends with the reason the log is unreadable, not with "0 records".
        EXPECT_TRUE(result.out.ends_with("\n\nInput/output logs: unreadable, " + c.reason + "\n")) << result.out;
        EXPECT_EQ(result.err, "Warning: input/output logs cannot be shown: " + c.reason + ".\n");
        result = runCorvane({"sessions", "show", sessionA, "--include-logs", "--json"}, options);
        // JSON still gives an empty array; the reason appears only in the warning and in the text
        // output.
        EXPECT_EQ(json::parse(result.out).at("data").at("logs"), boost::json::array());
        // Failing to open the log must not rewrite or truncate it.
        EXPECT_EQ(testing::fileBytes(log), before);
    }
}

}  // namespace
}  // namespace corvane
