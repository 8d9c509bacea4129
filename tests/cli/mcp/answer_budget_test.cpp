// What the lists of one tool answer may carry.
#include "cli/mcp/answer_budget.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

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

TEST(AnswerBudgetTest, CommandWordsAreQuotedOnlyWhenTheyNeedIt) {
    EXPECT_EQ(commandWord("5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"), "5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b");
    EXPECT_EQ(commandWord("a b"), "'a b'");
    EXPECT_EQ(commandWord("it's;rm"), "'it'\\''s;rm'");
    EXPECT_EQ(commandWord(""), "''");
}

}  // namespace
}  // namespace corvane::cli::mcp
