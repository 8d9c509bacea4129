/*
 * Checks ContextCompactionEngine. compactBody needs a ruleset with sentinels and rules, text
 * containing every sentinel, and at least the minimum length. It then finds each rule's anchor in
 * ruleset order, hashes the section up to the next anchor, and replaces the sections whose hash
 * matches. It returns a body only when something was replaced, and matchedRuleIDs lists those
 * rules. splitVolatilePreamble separates a leading billing header line from the rest.
 */
#include "core/compaction/context_compaction_engine.hpp"

#include "core/format/digest.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using ContextCompactionEngine::compactBody;
using ContextCompactionEngine::splitVolatilePreamble;

// A small synthetic prompt: an intro, three sections and a boundary.
const std::string intro = "WALL-A opening line.\nWALL-B second sentinel.\n";
const std::string sectionOne = "# One\nfirst section text\n";
const std::string sectionTwo = "# Two\nsecond section text\n";
const std::string sectionThree = "# Three\nthird section text\n";
const std::string boundary = "<env>\nkeep me\n</env>\n";

// env-boundary's hash is neverMatches, so it only marks where section three ends and is itself
// never replaced.
ContextCompactionRuleset syntheticRuleset() {
    return ContextCompactionRuleset{
        7,
        {"WALL-A", "WALL-B"},
        10,
        {
            {"one", "# One", sha256Hex(sectionOne), "# One\n[1]\n"},
            {"two", "# Two", sha256Hex(sectionTwo), "# Two\n[2]\n"},
            {"three", "# Three", sha256Hex(sectionThree), "# Three\n[3]\n"},
            {"env-boundary", "<env>", std::string(ContextCompactionRules::neverMatches), ""},
        }};
}

const std::string prompt = intro + sectionOne + sectionTwo + sectionThree + boundary;

class ContextCompactionEngineTest : public ::testing::Test {
    testing::TempHome home_;
};

TEST_F(ContextCompactionEngineTest, ReplacesEveryMatchingSectionAndKeepsTheRest) {
    const auto result = compactBody(prompt, syntheticRuleset());
    ASSERT_TRUE(result.body);
    // The boundary after the last section is kept verbatim.
    EXPECT_EQ(*result.body, intro + "# One\n[1]\n# Two\n[2]\n# Three\n[3]\n" + boundary);
    EXPECT_EQ(result.matchedRuleIDs, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ContextCompactionEngineTest, ADifferingSectionStaysVerbatim) {
    const std::string changed = "# Two\nsecond section text, edited\n";
    const auto result = compactBody(intro + sectionOne + changed + sectionThree + boundary, syntheticRuleset());
    ASSERT_TRUE(result.body);
    EXPECT_EQ(*result.body, intro + "# One\n[1]\n" + changed + "# Three\n[3]\n" + boundary);
    EXPECT_EQ(result.matchedRuleIDs, (std::vector<std::string>{"one", "three"}));
}

TEST_F(ContextCompactionEngineTest, CarriageReturnLineEndsStillMatch) {
    const std::string crlfOne = "# One\r\nfirst section text\r\n";
    const auto result = compactBody(intro + crlfOne + sectionTwo, syntheticRuleset());
    ASSERT_TRUE(result.body);
    // A CRLF section matches a hash computed on LF text and comes out with LF endings, so line
    // endings are normalized before hashing.
    EXPECT_EQ(*result.body, intro + "# One\n[1]\n# Two\n[2]\n");
}

TEST_F(ContextCompactionEngineTest, NothingHappensWithoutEveryPrecondition) {
    auto ruleset = syntheticRuleset();
    // The cases fail in turn for: no rules, no sentinels, a missing WALL-B sentinel, a minimum one
    // above the prompt length, and no anchors.
    EXPECT_FALSE(compactBody(intro + sectionTwo, ContextCompactionRuleset{1, {"WALL-A"}, 0, {}}).body);
    EXPECT_FALSE(compactBody(intro + sectionTwo, ContextCompactionRuleset{1, {}, 0, ruleset.rules}).body);
    EXPECT_FALSE(compactBody("WALL-A only\n" + sectionOne, ruleset).body);
    auto longer = ruleset;
    longer.minimumSystemLength = static_cast<std::int64_t>(prompt.size()) + 1;
    EXPECT_FALSE(compactBody(prompt, longer).body);
    longer.minimumSystemLength = static_cast<std::int64_t>(prompt.size());
    // A minimum equal to the prompt length passes, so the length check is inclusive.
    EXPECT_TRUE(compactBody(prompt, longer).body);
    EXPECT_FALSE(compactBody(intro + "no anchors at all\n", ruleset).body);
}

TEST_F(ContextCompactionEngineTest, AnchorsAreOnlyFoundInRulesetOrder) {
    // "# Two" appears only before "# One": after finding One the search for Two starts behind it,
    // so the Two text is part of nothing and stays in the prefix.
    const auto result = compactBody(intro + sectionTwo + sectionOne, syntheticRuleset());
    ASSERT_TRUE(result.body);
    EXPECT_EQ(*result.body, intro + sectionTwo + "# One\n[1]\n");
    EXPECT_EQ(result.matchedRuleIDs, std::vector<std::string>{"one"});
}

TEST_F(ContextCompactionEngineTest, AllSectionsDifferentIsAMiss) {
    const auto result = compactBody(intro + "# One\nx\n# Two\ny\n# Three\nz\n" + boundary, syntheticRuleset());
    // With no section matching there is no body and no matched ids.
    EXPECT_FALSE(result.body);
    EXPECT_TRUE(result.matchedRuleIDs.empty());
}

TEST_F(ContextCompactionEngineTest, BillingPreambleSplit) {
    // The first line, newline included, counts as preamble only when the header starts at position
    // 0. Without a newline the whole string is preamble, and a leading space disqualifies it.
    EXPECT_EQ(splitVolatilePreamble("x-anthropic-billing-header: a=1\nrest\nmore"),
              (std::pair<std::string, std::string>{"x-anthropic-billing-header: a=1\n", "rest\nmore"}));
    EXPECT_EQ(splitVolatilePreamble("x-anthropic-billing-header: a=1"),
              (std::pair<std::string, std::string>{"x-anthropic-billing-header: a=1", ""}));
    EXPECT_EQ(splitVolatilePreamble(" x-anthropic-billing-header: a\nb"),
              (std::pair<std::string, std::string>{"", " x-anthropic-billing-header: a\nb"}));
    EXPECT_EQ(splitVolatilePreamble(""), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(ContextCompactionEngineTest, BuiltInRulesetShipsEmptySoTheGateIsClosed) {
    const auto& builtIn = ContextCompactionRules::ruleset();
    // The built-in ruleset has version 2 and a minimum of 20000 but provides no MVP functionality,
    // so the feature gate stays closed.
    EXPECT_EQ(builtIn.version, 2);
    EXPECT_EQ(builtIn.minimumSystemLength, 20000);
    EXPECT_FALSE(builtIn.providesMVPFunctionality());
    EXPECT_FALSE(ContextCompactionFeatureGate::isAvailable());
    EXPECT_TRUE(syntheticRuleset().providesMVPFunctionality());
    EXPECT_EQ(ContextCompactionRules::neverMatches, std::string(64, '0'));
}

}  // namespace
}  // namespace corvane
