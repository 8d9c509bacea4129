/*
 * Pins the exact bytes that AgentJSON::encode writes for success and error envelopes, for both
 * commands and tools, and for next actions. In every expected string, keys come out sorted
 * alphabetically at every depth. "schema_version" is 1 and "next_actions" is present even when it
 * is empty. The remaining tests show that encoding refuses NaN, give the value of the
 * encodingFailureText constant, and show that values and errors compare field by field.
 */
#include "core/contract/agent_envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>

#include "core/format/dates.hpp"
#include "core/format/json.hpp"

namespace corvane {
namespace {

TEST(AgentEnvelopeTest, StatusFailureLineByteForByte) {
    // An error envelope for a command: the error's fields are written sorted as code, message,
    // recoverable, suggestion. The cli next action gets "destructive":false although the test
    // never sets it.
    const auto envelope = AgentErrorEnvelope::forCommand(
        "status",
        AgentError{"E020_PROXY_STOPPED", "Corvane is not reachable on 127.0.0.1:4000.",
                   "Run 'corvane start --port 4000' or 'corvane setup xcode'.", true},
        {NextAction{.id = "start_proxy", .kind = NextAction::Kind::cli, .command = "corvane start --port 4000"}});
    EXPECT_EQ(AgentJSON::encode(envelope),
              R"({"command":"status","error":{"code":"E020_PROXY_STOPPED","message":"Corvane is not reachable on 127.0.0.1:4000.","recoverable":true,"suggestion":"Run 'corvane start --port 4000' or 'corvane setup xcode'."},"next_actions":[{"command":"corvane start --port 4000","destructive":false,"id":"start_proxy","kind":"cli"}],"ok":false,"schema_version":1})");
}

TEST(AgentEnvelopeTest, EmptySessionListLineByteForByte) {
    // The empty array is written as "sessions":[] rather than dropped.
    boost::json::object data;
    data["sessions"] = boost::json::array();
    EXPECT_EQ(AgentJSON::encode(AgentEnvelope::forCommand("sessions list", data)),
              R"({"command":"sessions list","data":{"sessions":[]},"next_actions":[],"ok":true,"schema_version":1})");
}

// Returns the top-level keys in the order they appear in the written line. Comparing this against
// a sorted vector checks the key order as well as which keys are present.
std::vector<std::string> keys(const std::string& line) {
    std::vector<std::string> result;
    const auto parsed = json::parse(line);
    for (const auto& member : parsed.as_object()) result.emplace_back(member.key());
    return result;
}

TEST(AgentEnvelopeTest, KeysOfCommandAndToolEnvelopes) {
    // A command envelope carries "command" and a tool envelope carries "tool"; otherwise the keys
    // are the same. Because keys are sorted, "tool" lands last and "command" first.
    EXPECT_EQ(keys(AgentJSON::encode(AgentEnvelope::forCommand("status", boost::json::object()))),
              (std::vector<std::string>{"command", "data", "next_actions", "ok", "schema_version"}));
    EXPECT_EQ(keys(AgentJSON::encode(AgentEnvelope::forTool("proxy_start", boost::json::object()))),
              (std::vector<std::string>{"data", "next_actions", "ok", "schema_version", "tool"}));
    // With std::nullopt as the suggestion, the error object has no "suggestion" key at all.
    const auto failure = AgentErrorEnvelope::forTool("proxy_start", AgentError{"E1", "m", std::nullopt, false});
    EXPECT_EQ(AgentJSON::encode(failure),
              R"({"error":{"code":"E1","message":"m","recoverable":false},"next_actions":[],"ok":false,"schema_version":1,"tool":"proxy_start"})");
}

TEST(AgentEnvelopeTest, ToolActionArgumentsAreSortedBareScalars) {
    // The arguments mix a string, an integer and a boolean. They are written as bare JSON scalars,
    // in the std::map's key order. Kind mcpTool is written as "mcp_tool".
    NextAction action{.id = "start_proxy",
                      .kind = NextAction::Kind::mcpTool,
                      .tool = "proxy_start",
                      .arguments = std::map<std::string, NextActionValue>{
                          {"provider", "openrouter"}, {"port", 4000}, {"allow_xcode_config_write", true}},
                      .destructive = true};
    EXPECT_EQ(AgentJSON::encode(action.toJSON()),
              R"({"arguments":{"allow_xcode_config_write":true,"port":4000,"provider":"openrouter"},"destructive":true,"id":"start_proxy","kind":"mcp_tool","tool":"proxy_start"})");
    // A user action carries only a message. It has no command, tool or arguments keys, but
    // "destructive":false is still written.
    NextAction user{.id = "allow", .kind = NextAction::Kind::user, .message = "Ask the user."};
    EXPECT_EQ(AgentJSON::encode(user.toJSON()),
              R"({"destructive":false,"id":"allow","kind":"user","message":"Ask the user."})");
}

TEST(AgentEnvelopeTest, SlashesDatesAndNestedKeys) {
    // The inner array's object is built as y then b and written as b then y, so sorting reaches
    // objects inside arrays too.
    boost::json::object inner;
    inner["z"] = 1;
    inner["a"] = boost::json::array{boost::json::object{{"y", 2}, {"b", 3}}};
    boost::json::object data;
    // The forward slashes in the path are written unescaped, as the expected string shows.
    data["path"] = "/tmp/corvane_builtin_proxy.log";
    const auto instant = dates::fromSecondsSinceUnixEpoch(1772357405.75);  // 2026-03-01T09:30:05.75Z
    // The .75 fraction of a second does not survive: the written time ends in whole seconds and
    // "Z".
    data["when"] = dates::iso8601(instant);
    data["nested"] = inner;
    EXPECT_EQ(AgentJSON::encode(AgentEnvelope::forCommand("logs", data)),
              R"({"command":"logs","data":{"nested":{"a":[{"b":3,"y":2}],"z":1},"path":"/tmp/corvane_builtin_proxy.log","when":"2026-03-01T09:30:05Z"},"next_actions":[],"ok":true,"schema_version":1})");
}

TEST(AgentEnvelopeTest, NaNFailsTheEncodingAndEqualValuesEncodeEqually) {
    boost::json::object data;
    data["rate"] = std::numeric_limits<double>::quiet_NaN();
    // NaN has no JSON form, so encode throws json::WriteError instead of returning a line.
    EXPECT_THROW(AgentJSON::encode(AgentEnvelope::forCommand("status", data)), json::WriteError);
    EXPECT_EQ(AgentJSON::encodingFailureText, R"({"ok":false,"schema_version":1})");

    // Same members inserted in opposite orders; sorted output makes the two encodings identical.
    boost::json::object first{{"b", 1}, {"a", 2}};
    boost::json::object second{{"a", 2}, {"b", 1}};
    EXPECT_EQ(AgentJSON::encode(AgentEnvelope::forCommand("x", first)),
              AgentJSON::encode(AgentEnvelope::forCommand("x", second)));
}

TEST(AgentEnvelopeTest, ValuesCompareFieldByField) {
    // Integer widths do not matter, but the kind does: the string "4000" differs from the number
    // 4000, and true differs from 1.
    EXPECT_EQ(NextActionValue(4000), NextActionValue(std::int64_t{4000}));
    EXPECT_NE(NextActionValue("4000"), NextActionValue(4000));
    EXPECT_NE(NextActionValue(true), NextActionValue(1));
    EXPECT_EQ((AgentError{"E1", "m", std::nullopt, true}), (AgentError{"E1", "m", std::nullopt, true}));
    // A present suggestion against an absent one is enough to make two errors unequal.
    EXPECT_NE((AgentError{"E1", "m", "s", true}), (AgentError{"E1", "m", std::nullopt, true}));
}

}  // namespace
}  // namespace corvane
