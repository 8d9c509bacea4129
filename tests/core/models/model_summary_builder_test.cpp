/*
 * Checks how ModelSummaryBuilder turns model ids and a VerifiedModels list into summary rows,
 * reads filter names, filters ids and rows together, and writes a row as JSON. summaries gives one
 * row per id, in input order. apply takes a filter text, the ids, rows already built from those
 * ids, and the verified list, and returns matching ids and rows side by side. Every filter but
 * exacto picks a subset in input order; exacto returns new ids and rebuilds their rows.
 */
#include "core/format/json.hpp"
#include "core/models/model_summary_builder.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace builder = ModelSummaryBuilder;

// Two tests share these ids and compare results by position, so reordering them changes the
// expected tables too.
const std::vector<std::string> fixtureIDs{"openai/gpt-4o-mini", "gpt-3.5-turbo-instruct", "gpt-4-instruct",
                                          "some-model:exacto", "deepseek-r1-coder",       "text-davinci-003",
                                          "claude-sonnet",     "llama-3-70b",             "gpt-5"};

// Expected values for one row; toolCalling is compared with the row's toolCalling.supported.
struct Row {
    std::string id;
    std::vector<std::string> capabilities;
    bool toolCalling;
    bool exacto;
    bool recommended;
};

TEST(ModelSummaryBuilder, RowsAreBuiltFromIdsAlone) {
    // Only gpt-5 is verified, with no note.
    const VerifiedModels verified({{"gpt-5", std::nullopt}});
    // Every value comes from the id text alone: "gpt-4-instruct" gets tool_calling while
    // "gpt-3.5-turbo-instruct" does not, and "some-model:exacto" is exacto-eligible yet has no
    // tool calling.
    const std::vector<Row> expected{
        {"openai/gpt-4o-mini", {"tool_calling"}, true, true, true},
        {"gpt-3.5-turbo-instruct", {}, false, false, false},
        {"gpt-4-instruct", {"tool_calling"}, true, true, false},
        {"some-model:exacto", {}, false, true, false},
        {"deepseek-r1-coder", {"coding", "reasoning"}, false, false, false},
        {"text-davinci-003", {}, false, false, false},
        {"claude-sonnet", {"tool_calling"}, true, true, true},
        {"llama-3-70b", {}, false, false, false},
        {"gpt-5", {"tool_calling"}, true, true, true},
    };
    auto rows = builder::summaries(fixtureIDs, verified);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(rows[i].id, expected[i].id);
        EXPECT_EQ(rows[i].capabilities, expected[i].capabilities);
        EXPECT_EQ(rows[i].toolCalling.supported, expected[i].toolCalling);
        // With ids as the only input, confidence stays "inferred", the tier "unknown" and the
        // context length unset on every row.
        EXPECT_EQ(rows[i].toolCalling.confidence, "inferred");
        EXPECT_EQ(rows[i].exactoEligible, expected[i].exacto);
        EXPECT_EQ(rows[i].recommendedForXcodeAgent, expected[i].recommended);
        EXPECT_EQ(rows[i].pricingTier, "unknown");
        EXPECT_FALSE(rows[i].contextLength);
        // verified comes from a lookup in the list, so only gpt-5 is true here.
        EXPECT_EQ(rows[i].verified, expected[i].id == "gpt-5");
    }
}

TEST(ModelSummaryBuilder, CapabilityNamesAreSorted) {
    // This id matches three capability rules, and the names come out in alphabetical order; the
    // braces give an empty verified list.
    auto rows = builder::summaries({"o3-code-gpt-5"}, {});
    EXPECT_EQ(rows[0].capabilities, (std::vector<std::string>{"coding", "reasoning", "tool_calling"}));
}

TEST(ModelSummaryBuilder, FilterTextsMatchExactly) {
    // Only the lower-case hyphenated spelling parses; a different case, a leading space, an
    // underscore or an empty text all give no filter.
    EXPECT_EQ(builder::filterFromRawValue("tool-calling"), builder::Filter::toolCalling);
    for (const char* text : {"Verified", " chat", "tool_calling", "", "EXACTO"})
        EXPECT_EQ(builder::filterFromRawValue(text), std::nullopt) << text;
}

// Lets a test compare the ids of the returned rows with the returned id list, proving the two
// outputs agree.
std::vector<std::string> idsOf(const std::vector<ModelSummary>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

TEST(ModelSummaryBuilder, FiltersGiveTheirRows) {
    // gpt-5 is listed only by its exacto variant, yet the verified filter below still returns the
    // plain "gpt-5".
    const VerifiedModels verified({{"gpt-5:exacto", std::nullopt}, {"claude-sonnet", "works well"}});
    const auto rows = builder::summaries(fixtureIDs, verified);
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> ids;
    };
    // exacto maps each id to its variant and leaves an already suffixed id unchanged; an absent
    // filter or an unparsed text such as "Verified" returns every id untouched.
    const std::vector<Case> cases{
        {"exacto",
         {"openai/gpt-4o-mini:exacto", "gpt-3.5-turbo-instruct:exacto", "gpt-4-instruct:exacto", "some-model:exacto",
          "deepseek-r1-coder:exacto", "text-davinci-003:exacto", "claude-sonnet:exacto", "llama-3-70b:exacto",
          "gpt-5:exacto"}},
        {"verified", {"claude-sonnet", "gpt-5"}},
        {"tool-calling", {"openai/gpt-4o-mini", "gpt-4-instruct", "claude-sonnet", "gpt-5"}},
        {"chat",
         {"openai/gpt-4o-mini", "some-model:exacto", "deepseek-r1-coder", "claude-sonnet", "llama-3-70b", "gpt-5"}},
        {std::nullopt, fixtureIDs},
        {"Verified", fixtureIDs},
        {" chat", fixtureIDs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.value_or("<none>"));
        // The rows passed in must be built from the same ids, because the subset filters return
        // them by position.
        auto result = builder::apply(c.filter, fixtureIDs, rows, verified);
        EXPECT_EQ(result.ids, c.ids);
        EXPECT_EQ(idsOf(result.summaries), c.ids);
    }
}

TEST(ModelSummaryBuilder, ExactoRebuildsRowsForTheNewIds) {
    // Both input ids map to "a:exacto", and only one entry comes back, so duplicate variants
    // collapse into one id with a rebuilt row.
    auto result = builder::apply("exacto", {"a", "a:exacto"}, builder::summaries({"a", "a:exacto"}, {}), {});
    EXPECT_EQ(result.ids, std::vector<std::string>{"a:exacto"});
    ASSERT_EQ(result.summaries.size(), 1u);
    EXPECT_EQ(result.summaries[0].id, "a:exacto");
    EXPECT_TRUE(result.summaries[0].exactoEligible);
}

TEST(ModelSummaryBuilder, VerifiedWithAnEmptyListKeepsNothing) {
    // An empty verified list makes the verified filter keep nothing rather than everything.
    auto result = builder::apply("verified", fixtureIDs, builder::summaries(fixtureIDs, {}), {});
    EXPECT_TRUE(result.ids.empty());
    EXPECT_TRUE(result.summaries.empty());
}

TEST(ModelSummaryBuilder, RowJson) {
    auto rows = builder::summaries({"openai/gpt-4o-mini", "plain"}, {});
    // Keys are snake_case and written in alphabetical order, tool_calling is a nested object, and
    // context_length is left out while unset.
    EXPECT_EQ(json::write(toJson(rows[0]), json::machineReadable),
              R"({"capabilities":["tool_calling"],"exacto_eligible":true,"id":"openai/gpt-4o-mini",)"
              R"("pricing_tier":"unknown","recommended_for_xcode_agent":true,)"
              R"("tool_calling":{"confidence":"inferred","supported":true},"verified":false})");
    // An empty capability list is still written, as an empty array.
    EXPECT_EQ(json::write(toJson(rows[1]).at("capabilities")), "[]");
    ModelSummary withContext = rows[1];
    withContext.contextLength = 8192;
    // Once set, the context length is written as an integer under context_length.
    EXPECT_EQ(toJson(withContext).at("context_length").as_int64(), 8192);
}

}  // namespace
}  // namespace corvane
