/*
 * Checks how TutorResponseAccounting turns assistant tool calls and their results into receipts,
 * and how it sums receipts per role. Inputs come in three shapes: whole buffered bodies, streamed
 * `data:` lines fed one at a time to a single object, and typed output items. A receipt carries
 * the call id, a role, a status and optional model and usage. The breakdown tests then aggregate
 * hand-built receipts, and receipts stored on request records, into per-role JSON objects. Each
 * fixture keeps a TempHome alive for the whole test.
 */
#include "core/tutor/tutor_response_accounting.hpp"

#include "core/format/json.hpp"
#include "core/records/request_record.hpp"
#include "support/temp_home.hpp"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include <random>

namespace corvane {
namespace {

using Receipts = std::vector<TutorServerToolReceipt>;

// The TempHome member is never read, so it matters only by being built before the test body and
// destroyed after it.
class TutorResponseAccountingTest : public ::testing::Test {
    testing::TempHome home_;
};

// Serializes the text as a JSON string literal, quotes and escapes included. This lets a JSON
// result be nested as the string content of a tool message, so {"a":1} becomes "{\"a\":1}".
std::string escaped(const std::string& text) { return json::write(boost::json::value(text)); }

// A buffered answer: the assistant calls `name` with id c1, the tool message carries `result` as text.
std::string bufferedAnswer(const std::string& name, const std::string& result) {
    // The call and its tool message are tied together only by the shared id c1. The arguments are
    // always the empty object, so only `name` and `result` vary between tests.
    return R"({"choices":[{"index":0,"message":{"role":"assistant","content":"done","tool_calls":[{"id":"c1","type":"function","function":{"name":")" +
           name + R"(","arguments":"{}"}}]},"messages":[{"role":"tool","tool_call_id":"c1","content":)" +
           escaped(result) + "}]}]}";
}

// A completed advisor result that fills every optional receipt field: model m1, 10 prompt tokens,
// 5 completion tokens and a cost of 0.002.
const std::string fullAdvice =
    R"({"status":"completed","advice":"check the bounds","model":"m1","usage":{"prompt_tokens":10,"completion_tokens":5,"cost":0.002}})";

// The underscore form of the name maps to role advisor. A completed status with non-empty advice
// gives ok, and model and usage are copied from the result into the receipt.
TEST_F(TutorResponseAccountingTest, BufferedAdvisorCallBecomesOneReceipt) {
    const auto receipts = TutorResponseAccounting::receiptsFrom(bufferedAnswer("openrouter_advisor", fullAdvice));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0], (TutorServerToolReceipt{"c1", "advisor", "ok", "m1", 10, 5, 0.002}));
}

// For a worker, status ok alone is not enough: a result must also carry an outcome. Swapping the
// outcome for an advice key yields unproven. This result has no model or usage, so all four
// optional fields stay empty.
TEST_F(TutorResponseAccountingTest, WorkerNeedsOutcomeToProveSuccess) {
    const std::string outcome = R"({"status":"ok","outcome":"built it"})";
    auto worker = TutorResponseAccounting::receiptsFrom(bufferedAnswer("openrouter_subagent__2", outcome));
    ASSERT_EQ(worker.size(), 1u);
    EXPECT_EQ(worker[0], (TutorServerToolReceipt{"c1", "worker", "ok", {}, {}, {}, {}}));
    auto unproven = TutorResponseAccounting::receiptsFrom(
        bufferedAnswer("openrouter_subagent__2", R"({"status":"ok","advice":"wrong key"})"));
    ASSERT_EQ(unproven.size(), 1u);
    EXPECT_EQ(unproven[0].status, "unproven");
}

// One row of the status table: the raw tool result text and the status expected in the receipt.
struct StatusCase {
    const char* result;
    const char* status;
};

// gtest calls this to name a failing parameter, so a failure prints the result JSON rather than
// raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.result; }

class TutorReceiptStatusTable : public ::testing::TestWithParam<StatusCase> {
    testing::TempHome home_;
};

// Every row uses the colon form of the advisor name, so only the result text changes the outcome.
TEST_P(TutorReceiptStatusTable, StatusOfTheResult) {
    const auto receipts = TutorResponseAccounting::receiptsFrom(bufferedAnswer("openrouter:advisor", GetParam().result));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].status, GetParam().status);
}

// Rows show that failed or error statuses give error whatever advice is present. Empty advice, an
// error key that is present even as null, a missing or non-string status, or non-string advice all
// give unproven.
INSTANTIATE_TEST_SUITE_P(Statuses, TutorReceiptStatusTable,
                         ::testing::Values(StatusCase{R"({"status":"completed","advice":"a"})", "ok"},
                                           StatusCase{R"({"status":"completed","advice":""})", "unproven"},
                                           StatusCase{R"({"status":"completed","advice":"a","error":null})", "unproven"},
                                           StatusCase{R"({"status":"failed","advice":"a"})", "error"},
                                           StatusCase{R"({"status":"error"})", "error"},
                                           StatusCase{R"({"advice":"a"})", "unproven"},
                                           StatusCase{R"({"status":7,"advice":"a"})", "unproven"},
                                           StatusCase{R"({"status":"completed","advice":["a"]})", "unproven"}));

// This body has no choices wrapper, and a top-level messages list holds both the call and the
// result. The text parts are joined in order into one JSON document, while the image part is
// skipped. Neither text fragment parses on its own.
TEST_F(TutorResponseAccountingTest, ContentPartsAreJoinedBeforeParsing) {
    const std::string answer =
        R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"openrouter_advisor"}}]},)"
        R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"{\"status\":\"ok\","},)"
        R"({"type":"image","text":"ignored"},{"type":"text","text":"\"advice\":\"x\"}"}]}]})";
    const auto receipts = TutorResponseAccounting::receiptsFrom(answer);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].status, "ok");
}

// Accepted names are openrouter: or openrouter_ followed by advisor or subagent. The underscore
// form alone may add __ and one or more digits. The loop rejects an empty or non-digit suffix, a
// suffix on the colon form, a bare or capitalised name, a single-underscore suffix and the empty
// string.
TEST_F(TutorResponseAccountingTest, NameForms) {
    EXPECT_EQ(TutorResponseAccounting::role("openrouter:advisor"), "advisor");
    EXPECT_EQ(TutorResponseAccounting::role("openrouter_advisor"), "advisor");
    EXPECT_EQ(TutorResponseAccounting::role("openrouter_advisor__3"), "advisor");
    EXPECT_EQ(TutorResponseAccounting::role("openrouter:subagent"), "worker");
    EXPECT_EQ(TutorResponseAccounting::role("openrouter_subagent__12"), "worker");
    for (const char* name : {"openrouter_advisor__", "openrouter_advisor__1a", "openrouter:advisor__1", "advisor",
                             "openrouter_Advisor", "openrouter_subagent_1", ""}) {
        EXPECT_FALSE(TutorResponseAccounting::role(name)) << name;
    }
}

// Wraps a delta, inserted verbatim, in one SSE `data:` line for a single choice at the given
// index.
std::string chunk(const std::string& delta, int index = 0) {
    return R"(data: {"choices":[{"index":)" + std::to_string(index) + R"(,"delta":)" + delta + "}]}";
}

// The call name arrives in two fragments. The second carries no id and is joined to c1 by
// tool_calls index 0. The ping line and the non-JSON data line are skipped without disturbing that
// state. The tool content is also split: the second chunk has no role or tool_call_id and
// continues the open result.
TEST_F(TutorResponseAccountingTest, StreamedNameFragmentsAreJoined) {
    TutorResponseAccounting accounting;
    accounting.observeStreamingLine(chunk(R"({"role":"assistant","content":""})"));
    accounting.observeStreamingLine(
        chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"c1","function":{"name":"openrouter_"}}]})"));
    accounting.observeStreamingLine(chunk(R"({"role":"assistant","tool_calls":[{"index":0,"function":{"name":"advisor","arguments":"{}"}}]})"));
    accounting.observeStreamingLine("event: ping");
    accounting.observeStreamingLine("data: not json");
    accounting.observeStreamingLine(chunk(R"({"role":"tool","tool_call_id":"c1","content":"{\"status\":\"ok\","})"));
    accounting.observeStreamingLine(chunk(R"({"content":"\"advice\":\"go\"}"})"));
    accounting.observeStreamingLine("data: [DONE]");
    const auto receipts = accounting.receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0], (TutorServerToolReceipt{"c1", "advisor", "ok", {}, {}, {}, {}}));
}

// Two calls arrive in one delta at indexes 0 and 1. Each tool chunk with a different tool_call_id
// starts a new result instead of appending to the last one, so b's failed status does not bleed
// into a.
TEST_F(TutorResponseAccountingTest, StreamedToolMessagesSplitOnNewCallID) {
    TutorResponseAccounting accounting;
    accounting.observeStreamingLine(chunk(
        R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"openrouter_advisor"}},{"index":1,"id":"b","function":{"name":"openrouter_subagent"}}]})"));
    accounting.observeStreamingLine(chunk(R"({"role":"tool","tool_call_id":"a","content":"{\"status\":\"ok\",\"advice\":\"x\"}"})"));
    accounting.observeStreamingLine(
        chunk(R"({"role":"tool","tool_call_id":"b","content":"{\"status\":\"failed\"}"})"));
    const auto receipts = accounting.receipts();
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].callID, "a");
    EXPECT_EQ(receipts[0].status, "ok");
    EXPECT_EQ(receipts[1].callID, "b");
    EXPECT_EQ(receipts[1].role, "worker");
    EXPECT_EQ(receipts[1].status, "error");
}

// The name is only "openrouter_" at first, so no role matches and no receipt is produced yet. The
// tool line uses a tab after `data:`, has trailing spaces and no choices wrapper, and is still
// kept. Once the name is completed, the result seen earlier produces the receipt.
TEST_F(TutorResponseAccountingTest, ReadingWhilePendingKeepsTheStreamGoing) {
    TutorResponseAccounting accounting;
    accounting.observeStreamingLine(chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"c1","function":{"name":"openrouter_"}}]})"));
    accounting.observeStreamingLine(R"(data:	{"role":"tool","tool_call_id":"c1","content":"{\"status\":\"ok\",\"advice\":\"x\"}"}  )");
    EXPECT_TRUE(accounting.receipts().empty());
    // Reading twice gives equal results, so receipts() neither consumes nor resets pending state.
    EXPECT_EQ(accounting.receipts(), accounting.receipts());
    accounting.observeStreamingLine(chunk(R"({"role":"assistant","tool_calls":[{"index":0,"function":{"name":"advisor"}}]})"));
    const auto receipts = accounting.receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].role, "advisor");
}

// A receipt needs both halves. A call with no matching tool message, or a tool message whose id
// was never called, gives nothing.
TEST_F(TutorResponseAccountingTest, CallsAndResultsNeedEachOther) {
    const std::string onlyCall =
        R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"openrouter_advisor"}}]}}]})";
    EXPECT_TRUE(TutorResponseAccounting::receiptsFrom(onlyCall).empty());
    const std::string onlyResult = R"({"messages":[{"role":"tool","tool_call_id":"c1","content":{"status":"ok"}}]})";
    EXPECT_TRUE(TutorResponseAccounting::receiptsFrom(onlyResult).empty());
}

// A typed output item carries call id, type and status itself, with no tool message. When a typed
// item and a tool message share an id, only one receipt is produced, and its status comes from the
// tool message (failed becomes error).
TEST_F(TutorResponseAccountingTest, TypedResultsAndTheirReplacement) {
    const std::string typed =
        R"({"output":[{"type":"message"},{"type":"openrouter:subagent","call_id":"c2","status":"completed","outcome":"x"}]})";
    auto receipts = TutorResponseAccounting::receiptsFrom(typed);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0], (TutorServerToolReceipt{"c2", "worker", "ok", {}, {}, {}, {}}));

    const std::string both =
        R"({"output":[{"type":"openrouter:subagent","call_id":"c2","status":"completed","outcome":"x"}],)"
        R"("messages":[{"role":"assistant","tool_calls":[{"id":"c2","function":{"name":"openrouter_subagent"}}]},)"
        R"({"role":"tool","tool_call_id":"c2","content":"{\"status\":\"failed\"}"}]})";
    receipts = TutorResponseAccounting::receiptsFrom(both);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].status, "error");

    // Ignored cases: a running status; a non-string call_id even when a string id exists; the
    // underscore type form; and an item under an unrecognised key, which is not searched.
    for (const char* ignored :
         {R"({"output":{"type":"openrouter:advisor","id":"c3","status":"running"}})",
          R"({"output":{"type":"openrouter:advisor","call_id":5,"id":"c3","status":"ok"}})",
          R"({"output":{"type":"openrouter_advisor","id":"c3","status":"ok"}})",
          R"({"unwalked":{"type":"openrouter:advisor","id":"c3","status":"ok"}})"}) {
        EXPECT_TRUE(TutorResponseAccounting::receiptsFrom(ignored).empty()) << ignored;
    }
    // A typed item is still found inside choices[].delta.content, and without call_id its id field
    // supplies the call id.
    const auto nested = TutorResponseAccounting::receiptsFrom(
        R"({"choices":[{"delta":{"content":[{"type":"openrouter:advisor","id":"c4","status":"error"}]}}]})");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].status, "error");
}

TEST_F(TutorResponseAccountingTest, UsageReadingRules) {
    // Builds one typed advisor item with the given usage and model JSON. at(0) throws if no
    // receipt was produced, which fails the test.
    auto usageReceipt = [](const std::string& usage, const std::string& model = "\"m\"") {
        auto receipts = TutorResponseAccounting::receiptsFrom(
            R"({"output":{"type":"openrouter:advisor","id":"c","status":"ok","model":)" + model +
            R"(,"usage":)" + usage + "}}");
        return receipts.at(0);
    };
    // With prompt_tokens and completion_tokens absent, input_tokens and output_tokens fill the
    // counts.
    auto fallback = usageReceipt(R"({"input_tokens":7,"output_tokens":3})");
    EXPECT_EQ(fallback.promptTokens, 7);
    EXPECT_EQ(fallback.completionTokens, 3);
    // A prompt_tokens key that is present but null suppresses the input_tokens fallback rather
    // than falling through to 7.
    EXPECT_FALSE(usageReceipt(R"({"prompt_tokens":null,"input_tokens":7})").promptTokens);
    // Fractions, negatives, booleans, strings and values too large for the count all leave the
    // count empty. The integral float 7.0 is accepted as 7.
    for (const char* bad : {"7.5", "-1", "true", "\"7\"", "1e300"}) {
        EXPECT_FALSE(usageReceipt(std::string(R"({"prompt_tokens":)") + bad + "}").promptTokens) << bad;
    }
    EXPECT_EQ(usageReceipt(R"({"prompt_tokens":7.0})").promptTokens, 7);
    // Cost must be a non-negative number. A boolean or -0.5 is dropped, while 0 is kept as a real
    // reported cost.
    EXPECT_FALSE(usageReceipt(R"({"cost":true})").providerReportedCostUSD);
    EXPECT_FALSE(usageReceipt(R"({"cost":-0.5})").providerReportedCostUSD);
    EXPECT_EQ(usageReceipt(R"({"cost":0})").providerReportedCostUSD, 0.0);
    // A model made only of spaces is dropped; any other model is kept untrimmed, surrounding
    // spaces included.
    EXPECT_FALSE(usageReceipt("{}", R"("   ")").returnedModel);
    EXPECT_EQ(usageReceipt("{}", R"(" m2 ")").returnedModel, " m2 ");
}

// The ids are compared as plain strings, so "c10" sorts before "c9" because '1' < '9'.
TEST_F(TutorResponseAccountingTest, ReceiptsSortByCallIDAsText) {
    const auto receipts = TutorResponseAccounting::receiptsFrom(
        R"({"output":[{"type":"openrouter:advisor","id":"c9","status":"ok"},{"type":"openrouter:advisor","id":"c10","status":"ok"}]})");
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].callID, "c10");
    EXPECT_EQ(receipts[1].callID, "c9");
}

TEST_F(TutorResponseAccountingTest, ReceiptsSurviveTheRecordRoundTrip) {
    const TutorServerToolReceipt receipt{"c1", "advisor", "ok", "m1", 10, 5, 0.002};
    EXPECT_EQ(TutorServerToolReceipt::fromJson(receipt.toJson()), receipt);
    const TutorServerToolReceipt bare{"c2", "worker", "unproven", {}, {}, {}, {}};
    // Empty optional fields are left out of the JSON, leaving only the three required keys, and
    // fromJson restores them as empty.
    EXPECT_EQ(bare.toJson().size(), 3u);
    EXPECT_EQ(TutorServerToolReceipt::fromJson(bare.toJson()), bare);
}

// Each input is fed both as a whole body and as a streamed data line to the same object. The
// 3000-level array nesting under output must be handled without a crash and yield nothing.
TEST_F(TutorResponseAccountingTest, GarbageNeverCrashes) {
    TutorResponseAccounting accounting;
    for (const char* input : {"", "[]", "null", "{\"choices\":7}", "{\"choices\":[1,{}]}", "{\"messages\":[{\"role\":5}]}",
                              "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":\"x\",\"function\":7}]}}]}",
                              "{\"choices\":[{\"index\":-3,\"delta\":{\"role\":\"tool\",\"content\":{}}}]}"}) {
        accounting.observeBody(input);
        accounting.observeStreamingLine(std::string("data: ") + input);
    }
    const std::string deep = "{\"output\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
    accounting.observeBody(deep);
    EXPECT_TRUE(accounting.receipts().empty());
}

TEST_F(TutorResponseAccountingTest, MutatedStreamsNeverCrash) {
    // The fixed seed makes every run apply the same 5000 mutations.
    std::mt19937 random(7);
    const std::string seeds[] = {
        chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"c1","function":{"name":"openrouter_advisor"}}]})"),
        chunk(R"({"role":"tool","tool_call_id":"c1","content":"{\"status\":\"ok\",\"advice\":\"x\"}"})"),
        R"(data: {"output":[{"type":"openrouter:subagent","call_id":"c2","status":"completed","usage":{"cost":1}}]})"};
    TutorResponseAccounting accounting;
    for (int round = 0; round < 5000; ++round) {
        std::string line = seeds[round % 3];
        // line.size() is never zero, since each round copies a fresh non-empty seed. erase clamps
        // a count that runs past the end.
        const auto at = random() % line.size();
        if (random() % 2) line[at] = static_cast<char>(random() % 256);
        else line.erase(at, 1 + random() % 4);
        accounting.observeStreamingLine(line);
        // Every 500 rounds, any receipts produced from mutated input must still use only the known
        // role and status values.
        if (round % 500 == 0) {
            for (const auto& receipt : accounting.receipts()) {
                EXPECT_TRUE(receipt.role == "advisor" || receipt.role == "worker");
                EXPECT_TRUE(receipt.status == "ok" || receipt.status == "error" || receipt.status == "unproven");
            }
        }
    }
}

// Advisor: a1 is ok and a2 is error, and both report m1, so model identity is available. a2 lacks
// token counts, so per-call usage is unavailable and token totals are null. Cost still sums 0.5 +
// 0.25 = 0.75.
TEST_F(TutorResponseAccountingTest, BreakdownPerRole) {
    const Receipts receipts{{"a1", "advisor", "ok", "m1", 10, 5, 0.5},
                            {"a2", "advisor", "error", "m1", {}, {}, 0.25},
                            {"w1", "worker", "unproven", "m2", 3, 4, {}},
                            {"w2", "worker", "odd", {}, 1, 1, {}}};
    const auto summary = TutorResponseAccounting::nestedBreakdownOfReceipts(receipts);
    const auto& advisor = summary.at("advisor").as_object();
    EXPECT_EQ(advisor.at("calls"), 2);
    EXPECT_EQ(advisor.at("successful_calls"), 1);
    EXPECT_EQ(advisor.at("failed_calls"), 1);
    EXPECT_EQ(advisor.at("unproven_calls"), 0);
    EXPECT_EQ(advisor.at("returned_models"), (boost::json::object{{"m1", 2}}));
    EXPECT_EQ(advisor.at("model_identity_available"), true);
    EXPECT_EQ(advisor.at("per_call_usage_available"), false);
    EXPECT_TRUE(advisor.at("prompt_tokens").is_null());
    EXPECT_TRUE(advisor.at("completion_tokens").is_null());
    EXPECT_EQ(advisor.at("provider_reported_usd"), 0.75);
    EXPECT_EQ(advisor.at("accounting_provenance"), "unavailable_in_provider_results");
    EXPECT_EQ(advisor.size(), 11u);

    // Worker: w2's status "odd" counts toward calls but not toward successful or unproven. w2 has
    // no model, so identity is unavailable. Tokens sum 3 + 1 = 4 and 4 + 1 = 5, and no cost was
    // reported, so provider_reported_usd is null.
    const auto& worker = summary.at("worker").as_object();
    EXPECT_EQ(worker.at("calls"), 2);
    EXPECT_EQ(worker.at("unproven_calls"), 1);
    EXPECT_EQ(worker.at("successful_calls"), 0);
    EXPECT_EQ(worker.at("model_identity_available"), false);
    EXPECT_EQ(worker.at("per_call_usage_available"), true);
    EXPECT_EQ(worker.at("prompt_tokens"), 4);
    EXPECT_EQ(worker.at("completion_tokens"), 5);
    EXPECT_TRUE(worker.at("provider_reported_usd").is_null());
    EXPECT_EQ(worker.at("accounting_provenance"), "provider_reported_nested_results");

    // An empty receipt list gives an empty object with no role keys at all.
    EXPECT_TRUE(TutorResponseAccounting::nestedBreakdownOfReceipts({}).empty());
    // Two INT64_MAX prompt counts total INT64_MAX, so the sum saturates instead of overflowing.
    const Receipts huge{{"a", "advisor", "ok", {}, INT64_MAX, 1, {}}, {"b", "advisor", "ok", {}, INT64_MAX, 1, {}}};
    EXPECT_EQ(TutorResponseAccounting::nestedBreakdownOfReceipts(huge).at("advisor").at("prompt_tokens"), INT64_MAX);
}

// Receipts from every record are pooled. A record without serverToolCalls and one with an empty
// list add nothing. Advisor totals are 1 + 3 = 4 prompt tokens, 2 + 4 = 6 completion tokens and
// 0.5 + 0.25 = 0.75 USD.
TEST_F(TutorResponseAccountingTest, BreakdownGathersRecordsInOrder) {
    RequestRecord plain;
    RequestRecord first;
    first.serverToolCalls = Receipts{{"a1", "advisor", "ok", "m1", 1, 2, 0.5}};
    RequestRecord empty;
    empty.serverToolCalls = Receipts{};
    RequestRecord second;
    second.serverToolCalls = Receipts{{"a2", "advisor", "ok", "m2", 3, 4, 0.25}, {"w1", "worker", "error", {}, {}, {}, {}}};
    const auto summary = TutorResponseAccounting::nestedBreakdown({plain, first, empty, second});
    EXPECT_EQ(summary.at("advisor").at("calls"), 2);
    EXPECT_EQ(summary.at("advisor").at("prompt_tokens"), 4);
    EXPECT_EQ(summary.at("advisor").at("completion_tokens"), 6);
    EXPECT_EQ(summary.at("advisor").at("provider_reported_usd"), 0.75);
    EXPECT_EQ(summary.at("advisor").at("returned_models"), (boost::json::object{{"m1", 1}, {"m2", 1}}));
    EXPECT_EQ(summary.at("worker").at("failed_calls"), 1);
    EXPECT_TRUE(TutorResponseAccounting::nestedBreakdown({plain, empty}).empty());
    EXPECT_TRUE(TutorResponseAccounting::nestedBreakdown({}).empty());
}

}  // namespace
}  // namespace corvane
