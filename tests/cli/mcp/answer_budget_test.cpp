// What the lists of one tool answer may carry.
#include "cli/mcp/answer_budget.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <functional>
#include <map>

#include "cli/mcp/json_rpc.hpp"
#include "cli/mcp/tool_result.hpp"
#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

// Each item's share is what it adds to the answer line, escapes of the envelope included.
TEST(AnswerBudgetTest, AnItemCostsWhatItAddsToTheAnswerLine) {
    const boost::json::value items[] = {
        boost::json::object{{"text", "plain"}},
        boost::json::object{{"text", "quotes \" and \\ and \n and /"}, {"n", 5}},
        boost::json::value("caf\xC3\xA9 \xF0\x9F\x98\x80"),
    };
    for (const auto& item : items) {
        SCOPED_TRACE(json::write(item));
        boost::json::array one{item};
        boost::json::array two{item, item};
        const auto line = [](const boost::json::array& list) {
            return resultLine(1, toolSuccess("t", boost::json::object{{"list", list}}, "x").toJSON()).size();
        };
        EXPECT_EQ(answerLineBytes(item), line(two) - line(one));
    }
}

TEST(AnswerBudgetTest, AListKeepsItsStartWhileItFitsAndNothingAfterTheFirstThatDoesNot) {
    const boost::json::value small = "s";      // 3 + 2 escapes + 1
    const boost::json::value large(std::string(100, 'l'));
    ASSERT_EQ(answerLineBytes(small), 6u);
    boost::json::array list{small, small, large, small};
    AnswerBudget budget(20);
    EXPECT_EQ(budget.keepLeading(list), 2u);
    EXPECT_EQ(list, (boost::json::array{small, small}));
    EXPECT_FALSE(budget.take(small));

    // Cut in one pass over the written list, a list keeps what item by item would keep.
    const boost::json::array mixed{
        boost::json::object{{"a", "x,y]"}, {"b", boost::json::array{1, "\\\"", boost::json::object{{"c", "}{"}}}}},
        "plain", boost::json::array{}, nullptr, 12.5, boost::json::object{}, "tail \u2028 \x01"};
    for (std::size_t bytes = 0; bytes < 200; ++bytes) {
        SCOPED_TRACE(bytes);
        AnswerBudget itemByItem(bytes);
        std::size_t expected = 0;
        while (expected < mixed.size() && itemByItem.take(mixed[expected])) ++expected;
        auto cut = mixed;
        AnswerBudget whole(bytes);
        EXPECT_EQ(whole.keepLeading(cut), mixed.size() - expected);
        EXPECT_EQ(cut.size(), expected);
    }

    AnswerBudget exact(12);
    EXPECT_TRUE(exact.take(small));
    EXPECT_TRUE(exact.take(small));
    EXPECT_FALSE(exact.take(small));
}

// Whatever a tool answers, its line fits once cut, stays valid JSON and UTF-8 however the cut
// falls, and its text ends with what was left out and how to see it all.
TEST(AnswerBudgetTest, EverySuccessPastTheBudgetIsCutToFitItsLineWithANote) {
    const auto many = [](std::size_t count, const std::string& key) {
        boost::json::object members;
        for (std::size_t i = 0; i < count; ++i) members[key + std::to_string(i)] = i;
        return boost::json::value(members);
    };
    struct Case {
        const char* name;
        boost::json::value data;
        std::string text;
        std::string kept;  // the start of what is left of the text
    };
    const Case cases[] = {
        // Each quote takes four bytes in the line.
        {"quotes", boost::json::object{{"lines", boost::json::array{std::string(3'000'000, '"')}}}, "short", "short"},
        {"control characters",
         boost::json::object{{"lines", boost::json::array{std::string(2'000'000, '\x01'), "end"}}}, "short", "short"},
        {"multi-byte text", boost::json::object{{"n", 1}},
         "head\n" + std::string(100, 'a') + "\n" + [] {
             std::string text;
             while (text.size() < 9'000'000) text += "caf\xC3\xA9 \xF0\x9F\x98\x80";
             return text;
         }(),
         "head\n" + std::string(100, 'a') + "\ncaf\xC3\xA9"},
        {"counts by name", boost::json::object{{"models", many(150'000, std::string(20, '"'))}}, "short", "short"},
    };
    for (const auto& each : cases) {
        const auto result = toolSuccess("some_tool", each.data, each.text);
        const auto line = resultLine(1, result.toJSON());
        EXPECT_LE(line.size(), maxAnswerBytes + 1024) << each.name;
        const auto parsed = json::parse(line);
        const auto text = std::string(parsed.at("result").at("content").at(1).at("text").as_string());
        json::parse(std::string(parsed.at("result").at("content").at(0).at("text").as_string()));
        EXPECT_TRUE(text.starts_with(each.kept)) << each.name;
        EXPECT_TRUE(text.ends_with(" left out of this answer to keep it under 6 MiB; call some_tool with narrower "
                                   "arguments)"))
            << each.name << ": " << text.substr(text.rfind('\n'));
    }
    // Within the budget nothing changes.
    EXPECT_EQ(toolSuccess("some_tool", boost::json::object{{"n", 1}}, "short").texts.at(1), "short");
}

// Errors echo what the call sent: a 3 MB provider answered 12 MB (each quote takes four bytes in
// the line), and E047 repeated a near-1 MiB model in one action per provider key. Whether made
// alone or as one of a batch's 64 answers, every result fits its share of the line.
TEST(AnswerBudgetTest, EveryResultSuccessOrErrorIsHeldToItsShareOfTheLine) {
    const std::string quotes(1'000'000, '"');
    std::vector<NextAction> choices;
    for (int provider = 0; provider < 15; ++provider) {
        NextAction choice{.id = "proxy_start_with_" + std::to_string(provider), .kind = NextAction::Kind::mcpTool};
        choice.tool = "proxy_start";
        choice.arguments = std::map<std::string, NextActionValue>{{"provider", std::to_string(provider)},
                                                                  {"model", quotes}, {"port", 4000}};
        choices.push_back(std::move(choice));
    }
    NextAction user{.id = "auth_set", .kind = NextAction::Kind::user};
    user.message = "Choose a provider, then call auth_set.";
    choices.push_back(user);

    struct Case {
        const char* name;
        std::function<ToolResult()> make;
    };
    const Case cases[] = {
        {"a success",
         [&] {
             return toolSuccess("t", boost::json::object{{"lines", boost::json::array{quotes + quotes + quotes}}},
                                "short");
         }},
        {"an error repeating a long argument",
         [&] { return toolError("proxy_start", "E047", "Choose which configured provider Corvane should use.",
                                std::string("1. Z.ai (Key found)"), choices); }},
        {"an error echoing a long argument",
         [&] { return toolError("auth_status", "E001", "Unknown provider: " + quotes + quotes + quotes + ".",
                                std::string("Valid providers: zai, openai")); }},
        {"an unknown tool", [&] { return unknownToolResult(quotes); }},
    };
    for (const std::size_t answers : {1, 64}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(each.name) + " of " + std::to_string(answers));
            const auto result = [&] {
                const AnswerShare share(answers);
                EXPECT_EQ(answerBytes(), maxAnswerBytes / answers);
                return each.make();
            }();
            const auto line = resultLine(1, result.toJSON());
            EXPECT_LE(line.size(), maxAnswerBytes / answers + 1024);
            json::parse(line);
            if (result.texts.size() == 1) continue;
            const auto envelope = json::parse(result.texts.at(0));
            const auto& text = result.texts.at(1);
            const std::string budget = answers == 1 ? "6 MiB" : "96 KiB, its share of a batch of 64";
            EXPECT_NE(text.find(" left out of this answer to keep it under " + budget), std::string::npos)
                << text.substr(text.rfind('\n'));
            if (envelope.at("ok").as_bool()) continue;
            EXPECT_EQ(envelope.at("error").at("recoverable"), !envelope.at("next_actions").as_array().empty());
        }
    }
    EXPECT_EQ(answerBytes(), maxAnswerBytes);

    // Each provider's choice is still there, the model cut once, alike in every one.
    const auto envelope = json::parse(toolError("proxy_start", "E047", "Choose.", std::nullopt, choices).texts.at(0));
    const auto& kept = envelope.at("next_actions").as_array();
    ASSERT_EQ(kept.size(), choices.size());
    const auto& model = kept.at(0).at("arguments").at("model").as_string();
    EXPECT_TRUE(model.ends_with("\u2026") && model.size() < 1024);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        EXPECT_EQ(kept.at(i).at("arguments").at("model"), model);
        EXPECT_EQ(kept.at(i).at("arguments").at("provider"), std::to_string(i).c_str());
    }
}

TEST(AnswerBudgetTest, CommandWordsAreQuotedOnlyWhenTheyNeedIt) {
    EXPECT_EQ(commandWord("5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"), "5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b");
    EXPECT_EQ(commandWord("a b"), "'a b'");
    EXPECT_EQ(commandWord("it's;rm"), "'it'\\''s;rm'");
    EXPECT_EQ(commandWord(""), "''");
}

}  // namespace
}  // namespace corvane::cli::mcp
