/*
 * Checks ContextCompactionAdapter, which decides whether an Anthropic-style system prompt may be
 * compacted. It flattens the prompt to one string, keeps a leading billing header line aside, and
 * has the rest compacted under a ruleset. Each verdict is stored in a ContextCompactionCache, so a
 * repeat of the same body is answered from it. The checks run in order: configuration, then
 * provider, then system shape, then ruleset. applyToRequest writes the compacted string back only
 * when the mutation is applied. The fixture's 16-entry cache carries verdicts across calls within
 * one test.
 */
#include "core/compaction/context_compaction_adapter.hpp"

#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ContextCompactionAdapter::compactAnthropicSystem;
using ContextCompactionAdapter::flattenedSystemText;

// Both lines begin with the ruleset's sentinels WALL-A and WALL-B, which compaction requires.
const std::string intro = "WALL-A opening line.\nWALL-B second sentinel.\n";
const std::string sectionOne = "# One\nfirst section text\n";
const std::string sectionTwo = "# Two\nsecond section text\n";
// The two billing lines differ only in cch, which shows that this line does not enter the cache
// key.
const std::string billingA = "x-anthropic-billing-header: cc_version=1; cch=aaa;\n";
const std::string billingB = "x-anthropic-billing-header: cc_version=1; cch=bbb;\n";
const std::string body = intro + sectionOne + sectionTwo;
// This is the expected result when both sections match: the intro is kept and each section becomes
// its rule's replacement text.
const std::string compactedBody = intro + "# One\n[1]\n# Two\n[2]\n";

// The fields are version 7, the sentinels, the minimum length, and one rule per section: id,
// anchor, SHA-256 of the exact section text, and replacement. The default minimum of 10 is far
// below the body length, so only tests that raise it reach the length check.
ContextCompactionRuleset syntheticRuleset(std::int64_t minimum = 10) {
    return ContextCompactionRuleset{7,
                                    {"WALL-A", "WALL-B"},
                                    minimum,
                                    {{"one", "# One\n", sha256Hex(sectionOne), "# One\n[1]\n"},
                                     {"two", "# Two\n", sha256Hex(sectionTwo), "# Two\n[2]\n"}}};
}

class ContextCompactionAdapterTest : public ::testing::Test {
protected:
    ContextCompactionMutation compact(const boost::json::value* system,
                                      UpstreamProvider provider = UpstreamProvider::ollama,
                                      const ContextCompactionRuleset& ruleset = syntheticRuleset()) {
        // Every call passes the fixture cache, so a second call with the same input can be
        // answered from it.
        return compactAnthropicSystem(system, provider, ContextCompactionConfiguration::enabled(), ruleset, cache);
    }

    testing::TempHome home_;
    ContextCompactionCache cache{16};
};

TEST_F(ContextCompactionAdapterTest, ConfigurationIsTestedBeforeTheProvider) {
    const boost::json::value system(body);
    // A disabled configuration wins even for a provider that would also be refused, giving
    // passThrough("disabled").
    const auto disabled = compactAnthropicSystem(&system, UpstreamProvider::openRouter,
                                                 ContextCompactionConfiguration::disabled(), syntheticRuleset(), cache);
    EXPECT_EQ(disabled, ContextCompactionMutation::passThrough("disabled"));
    const auto unsupported = compact(&system, UpstreamProvider::openRouter);
    EXPECT_EQ(unsupported.strategy, "unsupported_provider");
    EXPECT_EQ(unsupported.notes, std::vector<std::string>{"Context compaction only targets local-inference providers."});
    EXPECT_FALSE(unsupported.applied);
    // Neither refusal stores anything in the cache.
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ContextCompactionAdapterTest, CompactsThenServesFromTheCache) {
    const boost::json::value system(body);
    // Each provider gets a fresh cache, so the first call always compacts and the second always
    // hits.
    for (auto provider : {UpstreamProvider::ollama, UpstreamProvider::lmStudio, UpstreamProvider::omlx}) {
        ContextCompactionCache fresh(16);
        const auto first = compactAnthropicSystem(&system, provider, ContextCompactionConfiguration::enabled(),
                                                  syntheticRuleset(), fresh);
        EXPECT_EQ(first.strategy, "compacted_v1");
        EXPECT_TRUE(first.applied);
        EXPECT_EQ(first.system, compactedBody);
        EXPECT_EQ(first.notes, (std::vector<std::string>{"ruleset_v7", "rules=one,two"}));
        EXPECT_EQ(first.originalUTF8Bytes, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(first.compactedUTF8Bytes, static_cast<std::int64_t>(compactedBody.size()));

        // The same body under the same ruleset version is served from the cache with strategy
        // cache_hit_v1, keeping the stored body and notes.
        const auto second = compactAnthropicSystem(&system, provider, ContextCompactionConfiguration::enabled(),
                                                   syntheticRuleset(), fresh);
        EXPECT_EQ(second.strategy, "cache_hit_v1");
        EXPECT_EQ(second.system, compactedBody);
        EXPECT_EQ(second.notes, first.notes);
    }
}

TEST_F(ContextCompactionAdapterTest, DifferingSectionIsKeptAndLeftOutOfTheNote) {
    const std::string changedTwo = "# Two\nsecond section text, edited\n";
    const boost::json::value system(intro + sectionOne + changedTwo);
    const auto mutation = compact(&system);
    EXPECT_EQ(mutation.strategy, "compacted_v1");
    EXPECT_EQ(mutation.system, intro + "# One\n[1]\n" + changedTwo);
    // The notes list only the matched rules, so "two" drops out once its section hash no longer
    // matches.
    EXPECT_EQ(mutation.notes, (std::vector<std::string>{"ruleset_v7", "rules=one"}));
}

TEST_F(ContextCompactionAdapterTest, BillingLineStaysInFrontAndOutOfTheKey) {
    const boost::json::value first(billingA + body);
    const boost::json::value second(billingB + body);
    // The billing line stays in front of the compacted body, and originalUTF8Bytes includes it.
    const auto compacted = compact(&first);
    EXPECT_EQ(compacted.strategy, "compacted_v1");
    EXPECT_EQ(compacted.system, billingA + compactedBody);
    EXPECT_EQ(compacted.originalUTF8Bytes, static_cast<std::int64_t>((billingA + body).size()));
    // A different billing line with the same body still hits the cache. The output carries the new
    // billing line, and the byte count includes it.
    const auto hit = compact(&second);
    EXPECT_EQ(hit.strategy, "cache_hit_v1");
    EXPECT_EQ(hit.system, billingB + compactedBody);
    EXPECT_EQ(hit.compactedUTF8Bytes, static_cast<std::int64_t>((billingB + compactedBody).size()));
}

TEST_F(ContextCompactionAdapterTest, BillingLineDoesNotCountTowardsTheMinimum) {
    const boost::json::value system(billingA + body);
    // The minimum is set one above the body alone. The miss therefore shows that only the text
    // after the billing line is measured, since the full string is longer.
    const auto ruleset = syntheticRuleset(static_cast<std::int64_t>(body.size()) + 1);
    const auto miss = compact(&system, UpstreamProvider::ollama, ruleset);
    EXPECT_EQ(miss, ContextCompactionMutation::passThrough("fingerprint_miss", {"ruleset_v7"}));
    // A miss is cached too, and a repeat is marked with the extra cached_verdict note.
    const auto again = compact(&system, UpstreamProvider::ollama, ruleset);
    EXPECT_EQ(again, ContextCompactionMutation::passThrough("fingerprint_miss", {"ruleset_v7", "cached_verdict"}));
}

TEST_F(ContextCompactionAdapterTest, ArrayOfBlocksIsJoinedAndAnsweredAsOneString) {
    // The image block, the block with a numeric text and the untyped block are skipped. The result
    // equals body although the first block lacks its trailing newline, so the kept blocks are
    // joined with a newline.
    const auto blocks = json::parse(R"([{"type":"text","text":"WALL-A opening line.\nWALL-B second sentinel."},)"
                                    R"({"type":"image","source":{}},{"type":"text","text":7},{"text":"untyped"},)"
                                    R"({"type":"text","text":"# One\nfirst section text\n# Two\nsecond section text\n"}])");
    EXPECT_EQ(flattenedSystemText(&blocks), body);
    const auto mutation = compact(&blocks);
    EXPECT_EQ(mutation.strategy, "compacted_v1");
    EXPECT_EQ(mutation.system, compactedBody);
}

TEST_F(ContextCompactionAdapterTest, EveryOtherSystemShapeIsNoSystem) {
    // Scalars, a bare object, an empty string, an empty array and arrays without non-empty text
    // all count as no system. So does an array with one loose string beside a valid block, and a
    // nested array.
    for (const char* shape : {"null", "42", "true", "{\"type\":\"text\",\"text\":\"x\"}", "\"\"", "[]",
                              "[{\"type\":\"image\"}]", "[{\"type\":\"text\",\"text\":\"\"}]",
                              "[{\"type\":\"text\",\"text\":\"x\"},\"loose\"]", "[[{\"type\":\"text\",\"text\":\"x\"}]]"}) {
        const auto value = json::parse(shape);
        EXPECT_EQ(compact(&value), ContextCompactionMutation::passThrough("no_system")) << shape;
    }
    EXPECT_EQ(compact(nullptr), ContextCompactionMutation::passThrough("no_system"));
    // None of these shapes reaches the cache.
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ContextCompactionAdapterTest, BuiltInRulesetNeverCompacts) {
    // The 30000 bytes exceed the built-in minimum of 20000, yet the result is still
    // fingerprint_miss noted with ruleset_v2.
    const boost::json::value system(std::string(30000, 'x'));
    const auto mutation = compactAnthropicSystem(&system, UpstreamProvider::ollama,
                                                 ContextCompactionConfiguration::enabled(),
                                                 ContextCompactionRules::ruleset(), cache);
    EXPECT_EQ(mutation, ContextCompactionMutation::passThrough("fingerprint_miss", {"ruleset_v2"}));
}

TEST_F(ContextCompactionAdapterTest, RequestSystemBecomesOneStringOnlyWhenApplied) {
    auto request = json::parse(R"({"model":"m","system":[{"type":"text","text":"WALL-A opening line.\nWALL-B second sentinel."},)"
                               R"({"type":"text","text":"# One\nfirst section text\n# Two\nsecond section text\n"}]})")
                       .as_object();
    const auto mutation = ContextCompactionAdapter::applyToRequest(
        request, UpstreamProvider::lmStudio, ContextCompactionConfiguration::enabled(), syntheticRuleset(), cache);
    EXPECT_EQ(mutation.strategy, "compacted_v1");
    // The array-form system is replaced by the single compacted string, and other keys such as
    // model are untouched.
    EXPECT_EQ(request.at("system"), boost::json::value(compactedBody));
    EXPECT_EQ(request.at("model"), "m");

    const auto original = json::parse(R"({"system":[{"type":"text","text":"unknown prompt"}]})").as_object();
    auto untouched = original;
    ContextCompactionAdapter::applyToRequest(untouched, UpstreamProvider::lmStudio,
                                             ContextCompactionConfiguration::enabled(), syntheticRuleset(), cache);
    // On a miss the request stays equal to the original, including its array form.
    EXPECT_EQ(untouched, original);

    // The built-in ruleset is empty, so the shipped path never changes a request.
    auto shipped = json::parse(R"({"system":"x-anthropic-billing-header: a\nWALL-A WALL-B # One"})").as_object();
    const auto before = shipped;
    // This overload has no ruleset or cache argument; the expectations show it applying the
    // built-in ruleset.
    EXPECT_FALSE(ContextCompactionAdapter::applyToRequest(shipped, UpstreamProvider::ollama,
                                                          ContextCompactionConfiguration::enabled())
                     .applied);
    EXPECT_EQ(shipped, before);
}

}  // namespace
}  // namespace corvane
