// The usage and log tools: their texts, the shared log's refusals, the history's consents
// and decrypted records through `corvane serve --mcp`.
#include "cli/mcp/usage_tools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/mcp/answer_budget.hpp"
#include "cli/mcp/json_rpc.hpp"
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/usage_tool_payloads.hpp"
#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/session_stats.hpp"
#include "../commands/journal_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/private_network.hpp"
#include "support/process_runner.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;

// Journal events and log records for this session are written in the fixtures below. Lookups must
// also find it in upper case, as a later test checks.
const std::string sessionA = "5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";

TEST(UsageToolTextsTest, ModelLinesCountsAgesAndModelTexts) {
    // Lines are numbered from 1 and joined by newlines, with none after the last. An empty list
    // gives an empty string.
    EXPECT_EQ(numberedModelLines({"a", "b", "c"}), "1. a\n2. b\n3. c");
    EXPECT_EQ(numberedModelLines({}), "");
    EXPECT_EQ(logRecordCountText(0), ", 0 input/output log record(s)");
    // Counts sort by plain byte order, so "B" comes before "a". An empty map reads as "none".
    EXPECT_EQ(modelCountsText({{"a", 2}, {"B", 1}}), "B: 1, a: 2");
    EXPECT_EQ(modelCountsText({}), "none");
    EXPECT_EQ(latencyText(42), "42ms");
    EXPECT_EQ(latencyText(std::nullopt), "n/a");

    // Ages are whole seconds truncated toward zero. For example, 5.9 s back gives 5, 0.999 s back
    // gives 0, 2.5 s ahead gives -2, and 0.999 s ahead gives 0, not -1.
    const auto now = dates::now();
    const std::pair<dates::TimePoint, std::int64_t> ages[] = {
        {now - 5900ms, 5}, {now - 999ms, 0}, {now, 0}, {now + 2500ms, -2}, {now + 999ms, 0}};
    for (const auto& [modified, age] : ages) EXPECT_EQ(proxyLogAgeSeconds(modified, now), age);
}

class UsageToolsTest : public ::testing::Test {
protected:
    // Calls a handler directly, with no JSON-RPC server in between, and settles its outcome into a
    // ToolResult built from this fixture's defaults, state and gate.
    ToolResult call(ToolHandler handler, std::string_view tool, const boost::json::object* arguments = nullptr) {
        return handler(ToolCallContext{tool, arguments, defaults, state, gate}).settle();
    }
    // texts[0] is the JSON envelope holding data, error and next_actions. texts[1] is the readable
    // text.
    static boost::json::object envelope(const ToolResult& result) {
        return json::parse(result.texts.at(0)).as_object();
    }

    testing::TempHome home;
    SessionDefaults defaults;
    ProxyState state{"mcp-session", std::make_shared<SessionStats>(std::nullopt, "mcp", "mcp-session")};
    LifecycleGate gate;
};

TEST_F(UsageToolsTest, TheSharedLogGivesNoLinesAndNoTimeUnlessItIsARegularFileOfThisUser) {
    // The tool reads the shared log from the path named by CORVANE_PROXY_LOG. The target file
    // holds a bearer token that must never come back.
    const auto log = home.root() / "proxy.log";
    home.setEnv("CORVANE_PROXY_LOG", log.string());
    const auto target = home.root() / "elsewhere.log";
    testing::writeRaw(target, "Authorization: Bearer sk-secret\n");

    // A symlink to a readable file still gives no lines and no timestamps, so nothing is read
    // through the link.
    fs::create_symlink(target, log);
    auto data = envelope(call(proxyLogsTool, "proxy_logs")).at("data").as_object();
    EXPECT_EQ(data.at("lines"), boost::json::array());
    EXPECT_FALSE(data.contains("last_modified"));
    EXPECT_FALSE(data.contains("age_seconds"));

    // A FIFO is never waited on.
    fs::remove(log);
    // A FIFO opened for reading with no writer could block. The call must return at once with no
    // lines.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    data = envelope(call(proxyLogsTool, "proxy_logs")).at("data").as_object();
    EXPECT_EQ(data.at("lines"), boost::json::array());
    EXPECT_FALSE(data.contains("last_modified"));

    // A regular file written in the future: a negative age, lines redacted.
    fs::remove(log);
    testing::writeRaw(log, "first\n\nAuthorization: Bearer sk-secret\n");
    // utimes takes the access time first, then the modification time. The modification time is set
    // 30 seconds ahead.
    const timeval times[2] = {{std::time(nullptr), 0}, {std::time(nullptr) + 30, 0}};
    ASSERT_EQ(::utimes(log.c_str(), times), 0);
    const auto result = call(proxyLogsTool, "proxy_logs");
    data = envelope(result).at("data").as_object();
    // The blank line is dropped and the Authorization value is replaced, so only two lines come
    // back.
    EXPECT_EQ(data.at("lines"), (boost::json::array{"first", "Authorization: [REDACTED]"}));
    const auto age = data.at("age_seconds").as_int64();
    // 30 seconds ahead truncates to about -30. The range leaves a few seconds for the write and
    // the call to run.
    EXPECT_TRUE(age <= -20 && age >= -30) << age;
    // The readable text is redacted too, not only the JSON lines.
    EXPECT_EQ(result.texts.at(1).find("sk-secret"), std::string::npos);
}

TEST_F(UsageToolsTest, WrongArgumentTypesAnswerTheirErrorsInReadingOrder) {
    struct Case {
        ToolHandler handler;
        const char* tool;
        const char* arguments;
        const char* code;
        const char* message;
    };
    // When one call has several bad arguments, only the first one the handler checks is reported.
    // So session_id beats include_logs, and filter beats provider. A whole float 75.0 is not an
    // integer. 0 has the right type but is outside 1-1000, so it gets E036, not E035. An ollama
    // url override is refused even when well formed, and a blank url is refused as not an approved
    // base URL.
    const Case cases[] = {
        {sessionHistoryTool, "get_session_history", R"({"session_id":5,"include_logs":"yes"})", "E035",
         "Invalid session_id argument. Expected string."},
        {sessionHistoryTool, "get_session_history", R"({"include_logs":"yes"})", "E035",
         "Invalid include_logs argument. Expected boolean."},
        {proxyLogsTool, "proxy_logs", R"({"lines":75.0})", "E035", "Invalid lines argument. Expected integer."},
        {proxyLogsTool, "proxy_logs", R"({"lines":0})", "E036", "Invalid lines 0. Use 1-1000."},
        {listUpstreamModelsTool, "list_upstream_models", R"({"provider":"OpenAI","key":1})", "E035",
         "Invalid key argument. Expected string."},
        {listUpstreamModelsTool, "list_upstream_models", R"({"provider":"OpenAI","url":[]})", "E035",
         "Invalid url argument. Expected string."},
        {listUpstreamModelsTool, "list_upstream_models", R"({"provider":7,"filter":3})", "E034",
         "Invalid model filter argument. Expected string filter: exacto, verified, tool-calling, or chat."},
        {listUpstreamModelsTool, "list_upstream_models", R"({"provider":7})", "E001",
         "Invalid provider argument. Expected provider string."},
        {listUpstreamModelsTool, "list_upstream_models", R"({"provider":"ollama","url":"http://127.0.0.1:11434/v1"})",
         "E036", "Unsafe url override for ollama. list_upstream_models only uses the provider's approved model "
                 "endpoints."},
        {listUpstreamModelsTool, "list_upstream_models", R"({"provider":"ollama","url":" "})", "E036",
         "Invalid url argument. Expected an approved provider base URL."},
    };
    // Every case must fail with a non-recoverable error carrying exactly the expected code and
    // message.
    for (const auto& c : cases) {
        const auto arguments = json::parse(c.arguments).as_object();
        const auto result = call(c.handler, c.tool, &arguments);
        ASSERT_TRUE(result.isError) << c.arguments;
        const auto error = envelope(result).at("error").as_object();
        EXPECT_EQ(error.at("code"), c.code) << c.arguments;
        EXPECT_EQ(error.at("message"), c.message) << c.arguments;
        EXPECT_EQ(error.at("recoverable"), false) << c.arguments;
    }
}

TEST_F(UsageToolsTest, WithoutAProviderAndNotExactlyOneConfiguredTheChoiceIsAsked) {
    // An empty OPENAI_API_KEY counts as no key. That leaves two keyed providers, and with no
    // provider argument the tool asks rather than picks. The suggestion lists xAI before Groq
    // whatever order the variables were set in, then two options for adding keys or providers.
    home.setEnv("OPENAI_API_KEY", "");
    home.setEnv("GROQ_API_KEY", "gsk");
    home.setEnv("XAI_API_KEY", "xai");
    auto error = envelope(call(listUpstreamModelsTool, "list_upstream_models")).at("error").as_object();
    EXPECT_EQ(error.at("code"), "E047");
    EXPECT_EQ(error.at("message"), "Choose an upstream provider.");
    EXPECT_EQ(error.at("suggestion"), "Available current providers:\n1. xAI (Grok) (Key found)\n2. Groq (Key found)\n"
                                      "3. Add new API key\n4. Add new provider");

    // An unknown provider gets the list of valid raw values. Only its start and end are pinned, so
    // providers added in the middle do not break this check.
    const auto unknown = json::parse(R"({"provider":"nope"})").as_object();
    error = envelope(call(listUpstreamModelsTool, "list_upstream_models", &unknown)).at("error").as_object();
    EXPECT_EQ(error.at("message"), "Unknown provider: nope.");
    EXPECT_EQ(std::string(error.at("suggestion").as_string()).rfind("Valid providers: zai, openrouter, openai, ", 0),
              0u);
    EXPECT_TRUE(std::string(error.at("suggestion").as_string()).ends_with(", ollama, lmstudio"));
}

// 42,000 sessions list to about 11 MB, past the 10 MiB line the official SDK client accepts.
TEST_F(UsageToolsTest, TheSessionListCarriesTheLatestSessionsThatFitAndSaysHowManyItLeftOut) {
    // Sessions start one second apart, so each has a distinct time and the last one written is the
    // latest.
    constexpr int sessions = 42000;
    std::vector<SessionReportEvent> events;
    const auto start = dates::parseIso8601("2026-03-01T00:00:00Z").value();
    for (int i = 0; i < sessions; ++i) {
        events.push_back(testing::journalEvent("wayloft", Uuid::random().lower(),
                                               dates::iso8601(start + std::chrono::seconds(i))));
    }
    testing::writeEvents(testing::journalPath(), events);

    const auto result = call(sessionHistoryTool, "get_session_history");
    // resultLine frames the whole result as the JSON-RPC response line with id 1. That full line,
    // not just the data, must stay under maxAnswerBytes.
    EXPECT_LT(resultLine(1, result.toJSON()).size(), maxAnswerBytes);
    const auto answer = envelope(result);
    const auto& listed = answer.at("data").at("sessions").as_array();
    // The cut keeps well over a thousand sessions but fewer than all of them.
    ASSERT_GT(listed.size(), 1000u);
    ASSERT_LT(listed.size(), static_cast<std::size_t>(sessions));
    // Sessions are listed latest first, so the first listed is the last event written.
    EXPECT_EQ(listed.at(0).at("id"), events.back().sessionID.c_str());
    // The left-out count in the text is the total minus the number listed. For example, 42000
    // total with 39000 listed would read 3000.
    const auto leftOut = std::to_string(sessions - listed.size());
    EXPECT_EQ(result.texts.at(1), "42000 recorded session(s) (" + leftOut +
                                      " session(s) that ended longest ago left out of this answer to keep it under 6 "
                                      "MiB; `corvane sessions list` shows them all).");
    // A single non-destructive CLI action points at the command that lists every session.
    EXPECT_EQ(json::write(answer.at("next_actions")),
              R"([{"command":"corvane sessions list","destructive":false,"id":"list_all_sessions","kind":"cli",)"
              R"("message":"Part of the answer was left out to keep it under 6 MiB; this command shows all of it."}])");
}

// An answer past the budget fits the line the official SDK client accepts, and says what it
// left out and which command shows all of it.
void expectCutWithNote(const ToolResult& result, const std::string& command) {
    // A cut answer is still a success, not an error.
    EXPECT_FALSE(result.isError);
    // This allows up to 1 KiB over maxAnswerBytes, unlike the strict less-than in the session-list
    // test.
    EXPECT_LE(resultLine(1, result.toJSON()).size(), maxAnswerBytes + 1024);
    const auto& text = result.texts.at(1);
    // The note is the readable text's last line. If there is no newline, rfind gives npos, and
    // npos + 1 wraps to 0, so the whole text is searched.
    const auto note = text.substr(text.rfind('\n') + 1);
    EXPECT_NE(note.find(" left out of this answer to keep it under 6 MiB; `" + command + "` shows them all"),
              std::string::npos)
        << note;
    // The cut must add show_whole_answer as the last next action, naming the same command as the
    // note.
    const auto actions = json::parse(result.texts.at(0)).at("next_actions").as_array();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().at("id"), "show_whole_answer");
    EXPECT_EQ(actions.back().at("command"), command.c_str());
}

// One 3 MB line of JSON text, its quotes escaped twice in the line, took 12 MB.
TEST_F(UsageToolsTest, AnOversizedLogLineIsCutAndTheNewestLinesKept) {
    const auto log = home.root() / "proxy.log";
    home.setEnv("CORVANE_PROXY_LOG", log.string());
    std::string huge;
    while (huge.size() < 3'000'000) huge += R"({"role":"user","content":"\"quoted\""},)";
    testing::writeRaw(log, "oldest\n" + huge + "\nnewest\n");

    const auto result = call(proxyLogsTool, "proxy_logs");
    expectCutWithNote(result, "corvane logs --lines 75");
    const auto lines = envelope(result).at("data").at("lines").as_array();
    // Only two lines survive. The oldest is dropped, the huge line is kept but cut, and the newest
    // stays whole.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.at(1), "newest");
    const std::string cut(lines.at(0).as_string());
    // The cut line keeps its first thousand characters and ends with a horizontal ellipsis.
    EXPECT_TRUE(cut.starts_with(huge.substr(0, 1000)));
    EXPECT_TRUE(cut.ends_with("\u2026"));
    EXPECT_NE(result.texts.at(1).find("\nnewest\n"), std::string::npos);
    // The note counts what was dropped: one of the three lines.
    EXPECT_NE(result.texts.at(1).find("1 of 3 \"lines\" items"), std::string::npos) << result.texts.at(1).substr(0, 200);
}

// A journal naming 60,000 models answered 14 MB.
TEST_F(UsageToolsTest, TheStatsOfASessionOfManyModelsKeepItsCountsAndTheModelsThatFit) {
    constexpr int models = 60000;
    std::vector<SessionReportEvent> events;
    // Each model name carries 150 padding characters and embedded quotes, so escaping inflates
    // each entry.
    const std::string padding(150, 'm');
    for (int i = 0; i < models; ++i) {
        events.push_back(testing::journalEvent("wayloft", sessionA, "2026-03-01T10:00:00Z",
                                               "model-" + std::to_string(100000 + i) + "-\"" + padding + "\""));
    }
    testing::writeEvents(testing::journalPath(), events);
    // With no arguments, the stats tool reports the session named by WLFT_SESSION_ID.
    home.setEnv("WLFT_SESSION_ID", sessionA);

    const auto result = call(sessionStatsTool, "get_session_stats");
    expectCutWithNote(result, "corvane telemetry --client wayloft --session-id " + sessionA);
    const auto data = envelope(result).at("data").as_object();
    // The request count stays at the full 60,000 even though the models map is cut.
    EXPECT_EQ(data.at("requests"), models);
    const auto& listed = data.at("models").as_object();
    ASSERT_GT(listed.size(), 1000u);
    ASSERT_LT(listed.size(), static_cast<std::size_t>(models));
    // The first model written is among those kept.
    EXPECT_TRUE(listed.contains("model-100000-\"" + padding + "\""));
    // The note gives the number of models left out against the 60000 total.
    EXPECT_NE(result.texts.at(1).find(std::to_string(models - listed.size()) + " of 60000 \"models\" entries"),
              std::string::npos);
}

// A provider listing 160,000 models answered 16 MB (49 MB with metadata); 80,000 pass the budget too.
TEST_F(UsageToolsTest, AHugeModelListKeepsItsStartAndNamesTheCommandForAll) {
    // Skipped unless a private network namespace is available, since the fake upstream listens on
    // the port the comment below names.
    if (!testing::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace (needs root)";
    constexpr int models = 80000;
    // The results come back through this file, because runInPrivateNetwork returns only a status.
    const auto saved = home.root() / "outcome";
    const int status = testing::runInPrivateNetwork([&] {
        // Ollama's own address, inside this private network only.
        testing::FakeUpstream upstream(2, 11434);
        // Builds an 80,000-entry listing whose ids are padded with 40 'x' characters each.
        std::string listing = R"({"object":"list","data":[)";
        for (int i = 0; i < models; ++i) {
            listing += (i ? "," : "") + std::string(R"({"id":"vendor/model-)") + std::to_string(100000 + i) +
                       std::string(40, 'x') + R"("})";
        }
        listing += "]}";
        // Every request the fake upstream receives gets this same listing.
        upstream.setFallback([&](const testing::RecordedRequest&) { return FakeReply::json(200, listing); });
        std::string outcome;
        // The plain call is made first and the metadata call second. Each serialized result ends
        // with a 0x1E separator.
        for (const char* arguments : {R"({"provider":"ollama"})", R"({"provider":"ollama","metadata":true})"}) {
            const auto object = json::parse(arguments).as_object();
            const auto result = call(listUpstreamModelsTool, "list_upstream_models", &object);
            outcome += json::write(result.toJSON()) + "\x1e";
        }
        files::writeAtomically(saved, outcome);
        return 0;
    });
    ASSERT_EQ(status, 0);
    // A missing file reads as empty, so the split assertion below fails instead of parsing
    // nothing.
    const auto outcome = testing::fileBytes(saved).value_or("");
    const auto split = outcome.find('\x1e');
    ASSERT_NE(split, std::string::npos);
    for (const auto& [answer, command] :
         {std::pair{outcome.substr(0, split), std::string("corvane models --provider ollama")},
          std::pair{outcome.substr(split + 1, outcome.size() - split - 2),
                    std::string("corvane models --provider ollama --metadata")}}) {
        const auto content = json::parse(answer).at("content").as_array();
        // Rebuilds a ToolResult from the two content texts, so the cut checks apply to the answers
        // serialized in the private network.
        const ToolResult result{{std::string(content.at(0).at("text").as_string()),
                                 std::string(content.at(1).at("text").as_string())},
                                false};
        expectCutWithNote(result, command);
        const auto data = envelope(result).at("data").as_object();
        EXPECT_EQ(data.at("count"), models);
        // The plain listing keeps its entries under models, and the metadata listing keeps them
        // under model_summaries.
        const auto& listed = data.at(data.contains("models") ? "models" : "model_summaries").as_array();
        ASSERT_GT(listed.size(), 1000u);
        ASSERT_LT(listed.size(), static_cast<std::size_t>(models));
        // count stays the full 80,000 and the text starts at the first model, so the cut keeps the
        // start of the list.
        EXPECT_TRUE(result.texts.at(1).starts_with("80000 models available:\n1. vendor/model-100000"));
        EXPECT_NE(result.texts.at(1).find(", or call list_upstream_models with a filter)"), std::string::npos);
    }
}

// Two sessions in the journal; the history's consents and its decrypted records.
class SessionHistoryLogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two events for sessionA are written out of time order, plus one event for another
        // client. Together they give sessionA its 2 requests.
        testing::writeEvents(testing::journalPath(),
                             {testing::journalEvent("wayloft", sessionA, "2026-03-01T10:00:01Z", "m2"),
                              testing::journalEvent("wayloft", sessionA, "2026-03-01T10:00:00Z", "m1"),
                              testing::journalEvent("cli", "other", "2026-03-01T09:00:00Z")});
    }

    // The calls in one server, answered by id.
    std::map<std::int64_t, boost::json::object> serve(const std::vector<std::string>& arguments,
                                                      std::map<std::string, std::optional<std::string>> environment) {
        // Sends one tools/call per argument set, with ids counting from 0, one request per line.
        // The server must then exit with status 0.
        std::string input;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"tools/call","params":{"name":"get_session_history","arguments":)" + arguments[i] +
                     "}}\n";
        }
        testing::ProcessOptions options;
        options.input = input;
        options.environment = std::move(environment);
        const auto result = testing::runCorvane({"serve", "--mcp"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        std::map<std::int64_t, boost::json::object> answers;
        std::size_t start = 0;
        // Each output line is one JSON-RPC response. The readable content[1] text is folded into
        // the parsed envelope as "text", so tests check both in one object. If the last line has
        // no newline, end is npos and the loop stops.
        while (start < result.out.size()) {
            const auto end = result.out.find('\n', start);
            const auto line = json::parse(result.out.substr(start, end - start)).as_object();
            const auto& content = line.at("result").at("content").as_array();
            auto answer = json::parse(content.at(0).at("text").as_string()).as_object();
            answer["text"] = content.at(1).at("text");
            answers[line.at("id").as_int64()] = std::move(answer);
            start = end == std::string::npos ? result.out.size() : end + 1;
        }
        // Every request must get exactly one answer.
        EXPECT_EQ(answers.size(), arguments.size()) << result.out << result.err;
        return answers;
    }

    static std::string code(const boost::json::object& answer) {
        // Successful answers map to "ok", so tests can compare codes uniformly.
        return answer.contains("error") ? std::string(answer.at("error").at("code").as_string()) : "ok";
    }

    // Builds a record for the ollama provider with a fixed UTF-8 input. Each record gets a fresh
    // random id.
    static InputOutputLogRecord logRecord(const std::string& session, const std::string& model) {
        InputOutputLogRecord record;
        record.id = Uuid::random();
        record.timestamp = dates::now();
        record.source = "wayloft";
        record.sessionID = session;
        record.path = "/v1/chat/completions";
        record.model = model;
        record.provider = "ollama";
        record.input = InputOutputLogContent::utf8("the secret prompt");
        return record;
    }

    // The log key, as the Secret Service keeps it.
    static void storeKey(const testing::SecretServiceSession& service, const std::string& key) {
        // The key is stored base64-encoded in the Secret Service under the corvane service and the
        // INPUT_OUTPUT_LOGGING_KEY name.
        ASSERT_EQ(service.storeItem("corvane", "INPUT_OUTPUT_LOGGING_KEY", base64::encode(key)), "");
    }

    testing::TempHome home;
};

TEST_F(SessionHistoryLogsTest, ConsentsComeAfterTheSessionIsFoundAndTheEnvironmentComesFirst) {
    // The same session and both consents, varied only by which consents are well formed.
    const std::string consent = R"({"session_id":")" + sessionA + R"(","include_logs":true,"allow_io_log_read":true})";
    const std::vector<std::string> calls = {
        consent,
        R"({"session_id":"unknown","include_logs":true,"allow_io_log_read":true})",
        R"({"session_id":")" + sessionA + R"(","include_logs":true,"allow_io_log_read":"true"})",
        R"({"session_id":")" + sessionA + R"(","include_logs":true,"allow_io_log_read":1})",
    };
    // Neither the server-side consent variable nor a session bus is given here.
    auto answers = serve(calls, {{"CORVANE_MCP_ALLOW_IO_LOGS", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // Without the server's consent, even a correct per-call consent is refused with E061. An
    // unknown session answers E060 first, so the session lookup comes before any consent check.
    EXPECT_EQ(code(answers[0]), "E061_IO_LOG_READ_NOT_ALLOWED");
    EXPECT_EQ(code(answers[1]), "E060");
    EXPECT_EQ(code(answers[2]), "E061_IO_LOG_READ_NOT_ALLOWED");

    // With the server's consent, only a JSON true passes; without a Secret Service there is no key.
    answers = serve(calls, {{"CORVANE_MCP_ALLOW_IO_LOGS", " Yes\n"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    ASSERT_EQ(code(answers[0]), "ok");
    // With no session bus there is no key, so logs is an empty array and the text reports 0
    // records.
    EXPECT_EQ(answers[0].at("data").at("logs"), boost::json::array());
    // The 2 requests and 30 tokens come from the two sessionA events in the fixture journal.
    EXPECT_EQ(answers[0].at("text").as_string(), "Session " + sessionA + ": 2 request(s), 30 tokens, 0 input/output log record(s)");
    EXPECT_EQ(code(answers[1]), "E060");
    // Once the server consents, the per-call consent must be a JSON true. The string "true" and
    // the number 1 are both refused with E062.
    EXPECT_EQ(code(answers[2]), "E062_IO_LOG_READ_NOT_ALLOWED");
    EXPECT_EQ(code(answers[3]), "E062_IO_LOG_READ_NOT_ALLOWED");
    EXPECT_EQ(answers[2].at("error").at("message"),
              "get_session_history include_logs requires explicit per-call confirmation.");
}

TEST_F(SessionHistoryLogsTest, BothConsentsAndAStoredKeyGiveTheSessionsRecordsAsTheIdWasGiven) {
    if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    testing::SecretServiceSession service(home.root() / "bus");
    // The same 32-byte key seals the records and sits in the Secret Service, so the store opens.
    const std::string key(32, '\x05');
    storeKey(service, key);
    InputOutputLogStore logs(InputOutputLogStore::defaultURL(), key);
    // Three records are written: one matching sessionA, one for another session, and one for
    // sessionA whose retention has already expired. Only the first may come back.
    for (const auto& [session, model] : {std::pair{sessionA, "model-x"}, {std::string("other"), "model-y"},
                                         {sessionA, "model-expired"}}) {
        auto record = logRecord(session, model);
        if (std::string_view(model) == "model-expired") record.retentionExpiresAt = dates::now() - std::chrono::hours(1);
        logs.append(record);
    }
    // A line cut short by a full disk does not hide the records that open.
    std::ofstream(logs.url(), std::ios::app) << "bm90IGEgc2VhbGVkIHJlY29yZA==\n";
    // The file's bytes and inode are captured, so any rewrite or replacement of the log is
    // detected after the calls.
    const auto logBefore = testing::fileBytes(logs.url());
    const auto inodeOf = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto inodeBefore = inodeOf(logs.url());
    const auto runtime = home.root() / "runtime";
    fs::create_directories(runtime);
    // The runtime directory is owner-only.
    fs::permissions(runtime, fs::perms::owner_all);
    const std::map<std::string, std::optional<std::string>> environment = {
        {"DBUS_SESSION_BUS_ADDRESS", service.address()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"CORVANE_MCP_ALLOW_IO_LOGS", "1"}};

    std::string upper = sessionA;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Three calls: the id as written, the id in upper case, and the id without the per-call
    // consent.
    const auto answers = serve({R"({"session_id":")" + sessionA + R"(","include_logs":true,"allow_io_log_read":true})",
                                R"({"session_id":")" + upper + R"(","include_logs":true,"allow_io_log_read":true})",
                                R"({"session_id":")" + sessionA + R"(","include_logs":true})"},
                               environment);
    ASSERT_EQ(code(answers.at(0)), "ok");
    const auto& found = answers.at(0).at("data").at("logs").as_array();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).at("model"), "model-x");
    EXPECT_EQ(found.at(0).at("input").at("text"), "the secret prompt");
    const auto& requests = answers.at(0).at("data").at("requests").as_array();
    ASSERT_EQ(requests.size(), 2u);
    // Requests come back oldest first, so m1 leads even though it was written second.
    EXPECT_EQ(requests.at(0).at("model"), "m1");
    // Both the journal and the log store match without regard to case.
    ASSERT_EQ(code(answers.at(1)), "ok");
    EXPECT_EQ(answers.at(1).at("data").at("logs").as_array().size(), 1u);
    EXPECT_EQ(answers.at(1).at("data").at("summary").at("request_count"), 2);
    EXPECT_EQ(code(answers.at(2)), "E062_IO_LOG_READ_NOT_ALLOWED");
    // The refusal's text carries nothing of the record's content.
    EXPECT_EQ(answers.at(2).at("text").as_string().find("secret"), std::string::npos);
    // Reading leaves pruning to the proxy's recorder: the log is not rewritten.
    EXPECT_EQ(testing::fileBytes(logs.url()), logBefore);
    EXPECT_EQ(inodeOf(logs.url()), inodeBefore);
}

// A log the current key does not open is not an empty one: the history says why, in the words of
// `sessions show` (both read through one routine), and lists no logs.
TEST_F(SessionHistoryLogsTest, ALogThatDoesNotOpenIsSaidToBeUnreadableNotListedAsEmpty) {
    if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    testing::SecretServiceSession service(home.root() / "bus");
    storeKey(service, std::string(32, '\x06'));
    // The record is sealed with a different key from the one stored in the Secret Service, so the
    // log does not open with the current key.
    InputOutputLogStore(InputOutputLogStore::defaultURL(), std::string(32, '\x05')).append(logRecord(sessionA, "model-x"));
    auto answers = serve({R"({"session_id":")" + sessionA + R"(","include_logs":true,"allow_io_log_read":true})"},
                         {{"DBUS_SESSION_BUS_ADDRESS", service.address()}, {"CORVANE_MCP_ALLOW_IO_LOGS", "1"}});

    const auto& answer = answers[0];
    ASSERT_EQ(code(answer), "ok");
    // There is no logs key at all, rather than an empty array that would read as "no records".
    EXPECT_FALSE(answer.at("data").as_object().contains("logs")) << json::write(answer);
    const std::string warning = "Warning: input/output logs cannot be shown: the log " +
                                InputOutputLogStore::defaultURL().string() + " does not open with the current key.";
    // The warning follows the summary line, and no record count is given.
    EXPECT_EQ(answer.at("text").as_string(), "Session " + sessionA + ": 2 request(s), 30 tokens\n" + warning);
    const auto& actions = answer.at("next_actions").as_array();
    ASSERT_EQ(actions.size(), 1u);
    // A single user-kind action repeats the same warning.
    EXPECT_EQ(actions.at(0).at("id"), "io_logs_unreadable");
    EXPECT_EQ(actions.at(0).at("kind"), "user");
    EXPECT_EQ(actions.at(0).at("message").as_string(), warning);
}

}  // namespace
}  // namespace corvane::cli::mcp
