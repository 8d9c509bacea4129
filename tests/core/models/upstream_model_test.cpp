/*
 * Checks UpstreamModel: raw-value parsing and labels of its enums, how the constructor and the
 * decoder clean prices, the tier derived from the prompt price, capabilities read from the id,
 * modalities and parameters, exacto id handling, context and price text, cost estimates, and JSON
 * round trips. It also checks knownModelMetadata, which gives built-in records for one provider,
 * with prices that change at a fixed cutoff time. Each test builds its models with the small
 * helpers below.
 */
#include "core/format/json.hpp"
#include "core/models/known_model_metadata.hpp"
#include "core/models/upstream_model.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace corvane {
namespace {

// Arguments follow the constructor order: id, context length, then prompt, completion, cache-hit,
// cache-miss and cache-write prices, then supported parameters.
UpstreamModel priced(std::optional<double> prompt, std::optional<double> completion,
                     std::optional<double> hit = std::nullopt, std::optional<double> miss = std::nullopt,
                     std::optional<double> write = std::nullopt) {
    return UpstreamModel("m", std::nullopt, prompt, completion, hit, miss, write, {});
}

// contextLength is set after construction, since idOnly takes only an id.
UpstreamModel withContext(std::int64_t tokens) {
    UpstreamModel model = UpstreamModel::idOnly("m");
    model.contextLength = tokens;
    return model;
}

// Raw values must match case and camelCase exactly, and labels differ from raw values; the unknown
// tier's label is empty.
TEST(UpstreamModel, EnumerationsMatchRawValuesExactly) {
    EXPECT_EQ(modelCapabilityFromRawValue("toolCalling"), ModelCapability::toolCalling);
    EXPECT_EQ(modelCapabilityFromRawValue("ToolCalling"), std::nullopt);
    EXPECT_EQ(modelCapabilityFromRawValue("tool_calling"), std::nullopt);
    EXPECT_EQ(label(ModelCapability::toolCalling), "Tools");
    EXPECT_EQ(pricingTierFromRawValue("premium"), PricingTier::premium);
    EXPECT_EQ(pricingTierFromRawValue("Premium"), std::nullopt);
    EXPECT_EQ(label(PricingTier::standard), "$$");
    EXPECT_EQ(label(PricingTier::unknown), "");
}

TEST(UpstreamModel, InitialiserDropsInvalidPricesButKeepsZero) {
    const double inf = std::numeric_limits<double>::infinity();
    // The constructor drops the negative, infinite and NaN prices, while 0.0 and 2.5 survive.
    UpstreamModel model("m", 1, -1.0, inf, std::nan(""), 0.0, 2.5, {});
    EXPECT_FALSE(model.promptPricePer1M);
    EXPECT_FALSE(model.completionPricePer1M);
    EXPECT_FALSE(model.promptCacheHitPricePer1M);
    EXPECT_EQ(model.promptCacheMissPricePer1M, 0.0);
    EXPECT_EQ(model.promptCacheWritePricePer1M, 2.5);
}

TEST(UpstreamModel, PricingTierFollowsThePromptPrice) {
    struct Case {
        std::optional<double> prompt;
        PricingTier tier;
    };
    // Lower bounds are inclusive: 1.0 is already standard and 10.0 already premium, while 0.5 is
    // budget and 0.0 is free.
    for (const auto& c : std::vector<Case>{{std::nullopt, PricingTier::unknown},
                                           {0.0, PricingTier::free},
                                           {0.5, PricingTier::budget},
                                           {1.0, PricingTier::standard},
                                           {9.99, PricingTier::standard},
                                           {10.0, PricingTier::premium}}) {
        // Prints -1 for an absent price so a failing case can be told apart.
        EXPECT_EQ(priced(c.prompt, std::nullopt).pricingTier(), c.tier) << c.prompt.value_or(-1);
    }
}

TEST(UpstreamModel, CapabilitiesComeFromIdModalitiesAndParameters) {
    auto capabilitiesOf = [](UpstreamModel model) { return model.capabilities(); };
    // Id matching ignores case ("O1" gives reasoning), and even "barcode-model" is classed as
    // coding.
    EXPECT_EQ(capabilitiesOf(UpstreamModel::idOnly("openai/O1-mini")), std::set{ModelCapability::reasoning});
    EXPECT_EQ(capabilitiesOf(UpstreamModel::idOnly("barcode-model")), std::set{ModelCapability::coding});
    EXPECT_EQ(capabilitiesOf(UpstreamModel::idOnly("deepseek-v3")), std::set{ModelCapability::coding});
    EXPECT_TRUE(capabilitiesOf(UpstreamModel::idOnly("plain")).empty());

    // The tool_choice parameter alone gives tool calling, and an image input modality adds vision.
    UpstreamModel tools("plain", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        {"tool_choice"});
    tools.inputModalities = std::vector<std::string>{"text", "image"};
    EXPECT_EQ(capabilitiesOf(tools), (std::set{ModelCapability::toolCalling, ModelCapability::vision}));
    EXPECT_TRUE(tools.supportsToolCalling());
}

TEST(UpstreamModel, ExactoVariantsNeverDoubleTheSuffix) {
    // The suffix check is case-sensitive, so ":EXACTO" is not recognised and the suffix is
    // appended after it.
    EXPECT_EQ(UpstreamModel::idOnly("a:exacto").exactoVariantID(), "a:exacto");
    EXPECT_EQ(UpstreamModel::idOnly("a:EXACTO").exactoVariantID(), "a:EXACTO:exacto");
    EXPECT_EQ(UpstreamModel::idOnly("a").exactoVariantID(), "a:exacto");
    EXPECT_EQ(UpstreamModel::idOnly("a:exacto").baseIDWithoutExactoSuffix(), "a");
    EXPECT_TRUE(UpstreamModel::idOnly("x:exacto").isExactoEligible());
    EXPECT_FALSE(UpstreamModel::idOnly("x").isExactoEligible());

    // exactoVariant changes only the id, which the test shows by restoring the id and comparing
    // the whole model.
    UpstreamModel model = priced(1.0, 2.0);
    UpstreamModel variant = model.exactoVariant();
    EXPECT_EQ(variant.id, "m:exacto");
    variant.id = model.id;
    EXPECT_EQ(variant, model);
}

TEST(UpstreamModel, ContextFormatting) {
    struct Case {
        std::int64_t tokens;
        std::optional<std::string> text;
    };
    // Zero and negative counts give no text. Below 1000 the count is shown as is. A value that
    // divides exactly loses its decimal (1000 gives 1K, 1000000 gives 1M), but 1048576 rounds to
    // 1.0M and keeps it, so the decimal is dropped only on exact division.
    for (const auto& c : std::vector<Case>{{0, std::nullopt},
                                           {-5, std::nullopt},
                                           {512, "512"},
                                           {999, "999"},
                                           {1000, "1K"},
                                           {1500, "1.5K"},
                                           {32768, "32.8K"},
                                           {200000, "200K"},
                                           {1000000, "1M"},
                                           {1048576, "1.0M"}}) {
        EXPECT_EQ(withContext(c.tokens).contextFormatted(), c.text) << c.tokens;
    }
}

TEST(UpstreamModel, PriceLabels) {
    // 0.14 is shown as 0.140, 0.0028 keeps four places, and 15.0 is shown as 15.00. The
    // cached/uncached form appears once cache-hit and cache-miss prices are set. A missing input
    // price gives "In -", a missing output price gives "Out -/M", and a model with only a write
    // price gets no label.
    EXPECT_EQ(priced(0.14, 0.28).pricingPerMillionLabel(), "In $0.140/M \u00B7 Out $0.280/M");
    EXPECT_EQ(priced(0.14, 0.28, 0.0028, 0.14).pricingPerMillionLabel(),
              "In $0.0028/M cached \u00B7 $0.140/M uncached \u00B7 Out $0.280/M");
    EXPECT_EQ(priced(std::nullopt, 15.0).pricingPerMillionLabel(), "In - \u00B7 Out $15.00/M");
    EXPECT_EQ(priced(3.0, std::nullopt).pricingPerMillionLabel(), "In $3.00/M \u00B7 Out -/M");
    EXPECT_EQ(priced(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0).pricingPerMillionLabel(),
              std::nullopt);
}

TEST(UpstreamModel, TwoCountCostEstimate) {
    EXPECT_EQ(priced(std::nullopt, std::nullopt).estimatedCostUSD(1000, 1000), std::nullopt);
    // 500,000 × 2/1M = 1.0, plus 100,000 × 10/1M = 1.0, for 2.0.
    EXPECT_DOUBLE_EQ(*priced(2.0, 10.0).estimatedCostUSD(500'000, 100'000), 2.0);
    // A negative count adds nothing rather than a negative cost, and a missing completion price
    // adds nothing, so the result is present and 0.0.
    EXPECT_DOUBLE_EQ(*priced(2.0, std::nullopt).estimatedCostUSD(-10, 1'000'000), 0.0);
}

TEST(UpstreamModel, CacheAwareCostCountsWritesOutOfTheMisses) {
    // 1,000 hit, 500 miss, 800 write: 500 written and 0 missed tokens.
    UpstreamModel model = priced(1.0, 4.0, 0.1, 2.0, 3.0);
    // Arguments are prompt, completion, hit, miss and write counts; once cache counts are given,
    // the 99,999 prompt tokens are ignored, giving 0.0001 + 0 + 0.0015 + 0.001 = 0.0026.
    auto cost = model.estimatedCostUSD(99'999, 250, 1000, 500, 800);
    ASSERT_TRUE(cost);
    EXPECT_DOUBLE_EQ(*cost, 1000 / 1e6 * 0.1 + 0 + 500 / 1e6 * 3.0 + 250 / 1e6 * 4.0);

    // Without cache counts the two-count form is used.
    EXPECT_DOUBLE_EQ(*model.estimatedCostUSD(1'000'000, 0, std::nullopt, 500, 800), 1.0);
    // Without any cache price too.
    EXPECT_DOUBLE_EQ(*priced(1.0, 4.0).estimatedCostUSD(1'000'000, 0, 10, 10, 10), 1.0);
    // Present even without a completion price; absent cache-hit price falls back to the prompt price.
    auto noCompletion = priced(2.0, std::nullopt, std::nullopt, 1.0).estimatedCostUSD(0, 1'000'000, 1'000'000, 0, 0);
    ASSERT_TRUE(noCompletion);
    EXPECT_DOUBLE_EQ(*noCompletion, 2.0);
}

TEST(UpstreamModel, JsonEncodingOmitsAbsentValues) {
    // Absent optionals are left out, but supportedParameters is always written, even empty.
    EXPECT_EQ(json::write(toJson(UpstreamModel::idOnly("m"))), R"({"id":"m","supportedParameters":[]})");

    // The trailing arguments fill the name, the "Lab" text, the catalog date, input and output
    // modalities and a final count.
    UpstreamModel full("m", 8192, 1.5, 3.0, std::nullopt, std::nullopt, std::nullopt, {"tools"}, "Model M", "Lab",
                       dates::fromSecondsSinceReferenceDate(100), std::vector<std::string>{"text"},
                       std::vector<std::string>{"text"}, 4096);
    auto object = toJson(full);
    EXPECT_EQ(object.at("contextLength").as_int64(), 8192);
    // The default form writes the date as a number of seconds since the reference date, and
    // iso8601 writes a string; each decodes back to an equal model only when read with the same
    // form.
    EXPECT_EQ(object.at("catalogAddedAt").to_number<double>(), 100.0);
    EXPECT_EQ(toJson(full, ModelDateForm::iso8601).at("catalogAddedAt").as_string(), "2001-01-01T00:01:40Z");
    EXPECT_EQ(modelFromJson(object), full);
    EXPECT_EQ(modelFromJson(toJson(full, ModelDateForm::iso8601), ModelDateForm::iso8601), full);
}

TEST(UpstreamModel, DecodingCleansPricesAndRejectsWrongTypes) {
    // A negative price is dropped just as in the constructor, and repeated parameters collapse
    // into the set.
    auto decoded = modelFromJson(json::parse(R"({"id":"m","promptPricePer1M":-1,"completionPricePer1M":0,
        "supportedParameters":["tools","tools"]})"));
    EXPECT_FALSE(decoded.promptPricePer1M);
    EXPECT_EQ(decoded.completionPricePer1M, 0.0);
    // The tier stays unknown despite the zero completion price, because it follows the prompt
    // price alone.
    EXPECT_EQ(decoded.pricingTier(), PricingTier::unknown);
    EXPECT_EQ(decoded.supportedParameters, std::set<std::string>{"tools"});

    EXPECT_EQ(modelFromJson(json::parse(R"({"id":"m","promptPricePer1M":0})")).pricingTier(), PricingTier::free);
    EXPECT_TRUE(modelFromJson(json::parse(R"({"id":"m"})")).supportedParameters.empty());

    // A missing id, a non-string id, a text or fractional context length, a non-string parameter,
    // a text price and a top-level array all throw ModelDecodingError.
    for (const char* bad : {R"({"name":"m"})", R"({"id":5})", R"({"id":"m","contextLength":"big"})",
                            R"({"id":"m","contextLength":1.5})", R"({"id":"m","supportedParameters":[1]})",
                            R"({"id":"m","promptPricePer1M":"1"})", R"(["m"])"}) {
        EXPECT_THROW(modelFromJson(json::parse(bad)), ModelDecodingError) << bad;
    }
}

TEST(KnownModelMetadata, DeepSeekRecordsAndTheDatedDiscount) {
    // The cutoff instant still gets the discounted prices; one second later the list prices apply.
    const auto end = deepSeekProDiscountEnd();
    EXPECT_EQ(dates::iso8601(end), "2026-05-31T15:59:00Z");

    // The lookup ignores case and keeps the caller's spelling of the base id, but writes the
    // suffix as lower-case ":exacto".
    auto pro = knownModelMetadata(UpstreamProvider::deepSeek, "DEEPSEEK-V4-PRO:EXACTO", end);
    ASSERT_TRUE(pro);
    EXPECT_EQ(pro->id, "DEEPSEEK-V4-PRO:exacto");
    EXPECT_EQ(pro->promptPricePer1M, 0.435);
    EXPECT_EQ(pro->promptCacheHitPricePer1M, 0.003625);
    EXPECT_EQ(pro->contextLength, 1'000'000);
    EXPECT_EQ(pro->supportedParameters, (std::set<std::string>{"tools", "tool_choice", "response_format"}));
    EXPECT_FALSE(pro->promptCacheWritePricePer1M);

    auto later = knownModelMetadata(UpstreamProvider::deepSeek, "deepseek-v4-pro", end + std::chrono::seconds(1));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->promptPricePer1M, 1.74);
    EXPECT_EQ(later->completionPricePer1M, 3.48);

    // "deepseek-chat" resolves to a record with its own prices.
    auto flash = knownModelMetadata(UpstreamProvider::deepSeek, "deepseek-chat", end);
    ASSERT_TRUE(flash);
    EXPECT_EQ(flash->promptPricePer1M, 0.14);
    EXPECT_EQ(flash->completionPricePer1M, 0.28);

    // Records exist only for the deepSeek provider, and an id outside the table gives none.
    EXPECT_FALSE(knownModelMetadata(UpstreamProvider::openRouter, "deepseek-chat", end));
    EXPECT_FALSE(knownModelMetadata(UpstreamProvider::deepSeek, "deepseek-v5", end));
}

}  // namespace
}  // namespace corvane
