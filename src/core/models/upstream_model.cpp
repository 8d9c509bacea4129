/*
 * Defines the UpstreamModel record, with prices per million tokens, and its derived views:
 * capabilities, pricing tier, exacto ids, context and price labels, and cost estimates. Lookup
 * tables map the enums to their raw and display names. The constructor runs every price through
 * cleanedPrice, so stored prices are finite and non-negative whatever their source. toJson writes
 * the same member names that modelFromJson reads, omitting absent fields. modelFromJson throws
 * ModelDecodingError on a wrong type. A std::hash specialization mixes a subset of the fields.
 */
#include "core/models/upstream_model.hpp"

#include "core/format/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>

namespace corvane {

namespace {

struct CapabilityRow {
    ModelCapability capability;
    std::string_view raw;
    std::string_view label;
};
// One row per capability, holding its stored name and short display label; the lookup functions
// below scan the table linearly.
constexpr std::array<CapabilityRow, 4> capabilityRows{{
    {ModelCapability::toolCalling, "toolCalling", "Tools"},
    {ModelCapability::reasoning, "reasoning", "Reasoning"},
    {ModelCapability::vision, "vision", "Vision"},
    {ModelCapability::coding, "coding", "Coding"},
}};

struct TierRow {
    PricingTier tier;
    std::string_view raw;
    std::string_view label;
};
// The unknown tier has an empty label, so nothing is displayed for it.
constexpr std::array<TierRow, 5> tierRows{{
    {PricingTier::free, "free", "Free"},
    {PricingTier::budget, "budget", "$"},
    {PricingTier::standard, "standard", "$$"},
    {PricingTier::premium, "premium", "$$$"},
    {PricingTier::unknown, "unknown", ""},
}};

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return haystack.find(needle) != std::string_view::npos; });
}

// printf-style "%.<precision>f" that never depends on the process locale.
std::string fixed(double value, int precision) {
    std::array<char, 64> buffer{};
    // If to_chars fails to fit the 64-byte buffer, the text is "0" rather than an error.
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer.data(), result.ptr);
}

// Precision grows as the price shrinks. Example: 0.0028 gives "$0.0028", 0.14 gives "$0.140" and
// 1.74 gives "$1.74".
std::string money(double price) {
    if (price < 0.01) return "$" + fixed(price, 4);
    if (price < 1) return "$" + fixed(price, 3);
    return "$" + fixed(price, 2);
}

double perMillion(std::int64_t tokens, std::optional<double> price) {
    return static_cast<double>(std::max<std::int64_t>(tokens, 0)) / 1'000'000.0 * price.value_or(0);
}

// [[noreturn]] lets the decoders end with this call without a return statement.
[[noreturn]] void wrongType(std::string_view key) {
    throw ModelDecodingError("The model record member \"" + std::string(key) + "\" has the wrong type.");
}

// An explicit JSON null counts as absent, just like a missing member.
const boost::json::value* present(const boost::json::object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->value().is_null()) return nullptr;
    return &it->value();
}

std::optional<std::string> decodeString(const boost::json::object& object, std::string_view key) {
    auto* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrongType(key);
    return std::string(value->get_string());
}

// Accepts an int64, a uint64 up to INT64_MAX, or a whole finite double within ±9.2e18; anything
// else, including 1.5, throws.
std::optional<std::int64_t> decodeInt(const boost::json::object& object, std::string_view key) {
    auto* value = present(object, key);
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    if (value->is_double()) {
        double d = value->get_double();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    wrongType(key);
}

// Any JSON number is accepted here; the constructor later drops negative or non-finite prices.
std::optional<double> decodeDouble(const boost::json::object& object, std::string_view key) {
    auto* value = present(object, key);
    if (!value) return std::nullopt;
    if (value->is_number()) return value->to_number<double>();
    wrongType(key);
}

// One non-string element throws for the whole member.
std::optional<std::vector<std::string>> decodeStrings(const boost::json::object& object, std::string_view key) {
    auto* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) wrongType(key);
    std::vector<std::string> result;
    for (const auto& element : value->get_array()) {
        if (!element.is_string()) wrongType(key);
        result.emplace_back(element.get_string());
    }
    return result;
}

boost::json::array stringArray(const std::vector<std::string>& values) {
    boost::json::array array;
    for (const auto& value : values) array.emplace_back(value);
    return array;
}

}  // namespace

std::string_view rawValue(ModelCapability capability) {
    for (const auto& row : capabilityRows)
        if (row.capability == capability) return row.raw;
    return {};
}

std::string_view label(ModelCapability capability) {
    for (const auto& row : capabilityRows)
        if (row.capability == capability) return row.label;
    return {};
}

std::optional<ModelCapability> modelCapabilityFromRawValue(std::string_view text) {
    for (const auto& row : capabilityRows)
        if (row.raw == text) return row.capability;
    return std::nullopt;
}

std::string_view rawValue(PricingTier tier) {
    for (const auto& row : tierRows)
        if (row.tier == tier) return row.raw;
    return {};
}

std::string_view label(PricingTier tier) {
    for (const auto& row : tierRows)
        if (row.tier == tier) return row.label;
    return {};
}

std::optional<PricingTier> pricingTierFromRawValue(std::string_view text) {
    for (const auto& row : tierRows)
        if (row.raw == text) return row.tier;
    return std::nullopt;
}

// Example: -1, NaN and infinity give nothing, while 0 stays 0.
std::optional<double> cleanedPrice(std::optional<double> price) {
    if (!price || !std::isfinite(*price) || *price < 0) return std::nullopt;
    return price;
}

// Every price passes through cleanedPrice, but contextLength and maximumOutputTokens are kept as
// given, even when negative.
UpstreamModel::UpstreamModel(std::string id, std::optional<std::int64_t> contextLength,
                             std::optional<double> promptPricePer1M, std::optional<double> completionPricePer1M,
                             std::optional<double> promptCacheHitPricePer1M,
                             std::optional<double> promptCacheMissPricePer1M,
                             std::optional<double> promptCacheWritePricePer1M, std::set<std::string> supportedParameters,
                             std::optional<std::string> displayName, std::optional<std::string> lab,
                             std::optional<dates::TimePoint> catalogAddedAt,
                             std::optional<std::vector<std::string>> inputModalities,
                             std::optional<std::vector<std::string>> outputModalities,
                             std::optional<std::int64_t> maximumOutputTokens)
    : displayName(std::move(displayName)),
      lab(std::move(lab)),
      catalogAddedAt(catalogAddedAt),
      id(std::move(id)),
      contextLength(contextLength),
      promptPricePer1M(cleanedPrice(promptPricePer1M)),
      completionPricePer1M(cleanedPrice(completionPricePer1M)),
      promptCacheHitPricePer1M(cleanedPrice(promptCacheHitPricePer1M)),
      promptCacheMissPricePer1M(cleanedPrice(promptCacheMissPricePer1M)),
      promptCacheWritePricePer1M(cleanedPrice(promptCacheWritePricePer1M)),
      inputModalities(std::move(inputModalities)),
      outputModalities(std::move(outputModalities)),
      maximumOutputTokens(maximumOutputTokens),
      supportedParameters(std::move(supportedParameters)) {}

// Only the id is set; every other field keeps its default-constructed value.
UpstreamModel UpstreamModel::idOnly(std::string id) {
    UpstreamModel model;
    model.id = std::move(id);
    return model;
}

// Either parameter name alone marks tool support.
bool UpstreamModel::supportsToolCalling() const {
    return supportedParameters.count("tools") > 0 || supportedParameters.count("tool_choice") > 0;
}

// Reasoning and coding come from substrings of the lowercased id, so "o1" matches any id
// containing it. Vision needs "image" among the input modalities, and tool calling needs a
// declared parameter.
std::set<ModelCapability> UpstreamModel::capabilities() const {
    std::set<ModelCapability> result;
    const std::string lower = text::lowercasedAscii(id);
    if (containsAny(lower, {"o1", "o3", "o4", "reasoning", "think", "deepseek-r1", "qwq"}))
        result.insert(ModelCapability::reasoning);
    if (inputModalities && std::find(inputModalities->begin(), inputModalities->end(), "image") != inputModalities->end())
        result.insert(ModelCapability::vision);
    if (containsAny(lower, {"code", "coder", "codestral", "starcoder", "deepseek-v"}))
        result.insert(ModelCapability::coding);
    if (supportsToolCalling()) result.insert(ModelCapability::toolCalling);
    return result;
}

// Uses thresholds on the prompt price per million: 0 or less is free, below 1 budget, below 10
// standard, and anything else premium. Example: 1.74 is standard and 0.14 is budget.
PricingTier UpstreamModel::pricingTier() const {
    if (!promptPricePer1M) return PricingTier::unknown;
    const double price = *promptPricePer1M;
    if (price <= 0) return PricingTier::free;
    if (price < 1) return PricingTier::budget;
    if (price < 10) return PricingTier::standard;
    return PricingTier::premium;
}

// The suffix check here is case-sensitive.
bool UpstreamModel::isExactoEligible() const {
    return text::hasSuffix(id, exactoSuffix) || supportsToolCalling();
}

// Example: "m:exacto" gives "m", while "m:EXACTO" stays as it is.
std::string UpstreamModel::baseIDWithoutExactoSuffix() const {
    if (text::hasSuffix(id, exactoSuffix)) return id.substr(0, id.size() - exactoSuffix.size());
    return id;
}

// Applying it twice changes nothing: "m" and "m:exacto" both give "m:exacto".
std::string UpstreamModel::exactoVariantID() const {
    return baseIDWithoutExactoSuffix() + std::string(exactoSuffix);
}

// Every field is copied and only the id changes.
UpstreamModel UpstreamModel::exactoVariant() const {
    UpstreamModel copy = *this;
    copy.id = exactoVariantID();
    return copy;
}

std::optional<std::string> UpstreamModel::contextFormatted() const {
    // An absent, zero or negative length gives nothing.
    if (!contextLength || *contextLength < 1) return std::nullopt;
    const std::int64_t tokens = *contextLength;
    auto scaled = [&](double divisor, const char* unit) {
        const double quotient = static_cast<double>(tokens) / divisor;
        // Whole quotients drop the decimal, and others keep one place. Example: 1,000,000 gives
        // "1M", 128,000 "128K", 1,500,000 "1.5M" and 999 "999".
        if (std::trunc(quotient) == quotient) return std::to_string(static_cast<std::int64_t>(quotient)) + unit;
        return fixed(quotient, 1) + unit;
    };
    if (tokens >= 1'000'000) return scaled(1'000'000.0, "M");
    if (tokens >= 1'000) return scaled(1'000.0, "K");
    return std::to_string(tokens);
}

std::optional<std::string> UpstreamModel::pricingPerMillionLabel() const {
    // Gives nothing when none of the four shown prices exists; the cache-write price never appears
    // in the label.
    if (!promptPricePer1M && !completionPricePer1M && !promptCacheHitPricePer1M && !promptCacheMissPricePer1M)
        return std::nullopt;
    static constexpr std::string_view separator = " \u00B7 ";
    std::string input;
    // Cached and uncached prices replace the plain prompt price only when both exist. Example: hit
    // 0.0028, miss 0.14 and completion 0.28 give "In $0.0028/M cached · $0.140/M uncached · Out
    // $0.280/M".
    if (promptCacheHitPricePer1M && promptCacheMissPricePer1M) {
        input = money(*promptCacheHitPricePer1M) + "/M cached" + std::string(separator) +
                money(*promptCacheMissPricePer1M) + "/M uncached";
    } else {
        input = promptPricePer1M ? money(*promptPricePer1M) + "/M" : "-";
    }
    // A missing price is shown as "-".
    const std::string output = completionPricePer1M ? money(*completionPricePer1M) : "-";
    return "In " + input + std::string(separator) + "Out " + output + "/M";
}

std::optional<double> UpstreamModel::estimatedCostUSD(std::int64_t promptTokens, std::int64_t completionTokens) const {
    // Gives nothing only when both prices are absent; a single missing price counts as zero.
    // Example: 2,000,000 prompt tokens at 0.14 plus 1,000,000 completion tokens at 0.28 give 0.56.
    if (!promptPricePer1M && !completionPricePer1M) return std::nullopt;
    return perMillion(promptTokens, promptPricePer1M) + perMillion(completionTokens, completionPricePer1M);
}

std::optional<double> UpstreamModel::estimatedCostUSD(std::int64_t promptTokens, std::int64_t completionTokens,
                                                      std::optional<std::int64_t> promptCacheHitTokens,
                                                      std::optional<std::int64_t> promptCacheMissTokens,
                                                      std::optional<std::int64_t> promptCacheWriteTokens) const {
    const bool hasCachePrice = promptCacheHitPricePer1M || promptCacheMissPricePer1M || promptCacheWritePricePer1M;
    // Falls back to the plain estimate unless both hit and miss counts are known and some cache
    // price exists. In the cache path, promptTokens is not used.
    if (!promptCacheHitTokens || !promptCacheMissTokens || !hasCachePrice)
        return estimatedCostUSD(promptTokens, completionTokens);
    const std::int64_t hit = std::max<std::int64_t>(*promptCacheHitTokens, 0);
    const std::int64_t miss = std::max<std::int64_t>(*promptCacheMissTokens, 0);
    std::int64_t write = 0;
    // Written tokens are carved out of the missed tokens, capped at the miss count, and counted
    // only when a write price exists. Example: miss 200,000 and write 300,000 give write 200,000
    // and miss - write 0.
    if (promptCacheWritePricePer1M && promptCacheWriteTokens && *promptCacheWriteTokens > 0)
        write = std::min(miss, *promptCacheWriteTokens);
    // A missing hit or miss price falls back to the prompt price.
    const auto hitPrice = promptCacheHitPricePer1M ? promptCacheHitPricePer1M : promptPricePer1M;
    const auto missPrice = promptCacheMissPricePer1M ? promptCacheMissPricePer1M : promptPricePer1M;
    // Example: hit 1,000,000 at 0.0028 and miss 500,000 at 0.14, with no writes, give 0.0028 +
    // 0.07 before the completion cost.
    return perMillion(hit, hitPrice) + perMillion(miss - write, missPrice) +
           perMillion(write, promptCacheWritePricePer1M) + perMillion(completionTokens, completionPricePer1M);
}

boost::json::object toJson(const UpstreamModel& model, ModelDateForm dateForm) {
    boost::json::object object;
    object["id"] = model.id;
    // Absent fields are omitted rather than written as null.
    if (model.contextLength) object["contextLength"] = *model.contextLength;
    if (model.promptPricePer1M) object["promptPricePer1M"] = *model.promptPricePer1M;
    if (model.completionPricePer1M) object["completionPricePer1M"] = *model.completionPricePer1M;
    if (model.promptCacheHitPricePer1M) object["promptCacheHitPricePer1M"] = *model.promptCacheHitPricePer1M;
    if (model.promptCacheMissPricePer1M) object["promptCacheMissPricePer1M"] = *model.promptCacheMissPricePer1M;
    if (model.promptCacheWritePricePer1M) object["promptCacheWritePricePer1M"] = *model.promptCacheWritePricePer1M;
    boost::json::array parameters;
    for (const auto& parameter : model.supportedParameters) parameters.emplace_back(parameter);
    // supportedParameters is always written, possibly empty, in the set's sorted order.
    object["supportedParameters"] = std::move(parameters);
    if (model.displayName) object["displayName"] = *model.displayName;
    if (model.lab) object["lab"] = *model.lab;
    if (model.catalogAddedAt) {
        // The date form chooses between an ISO 8601 string and seconds since the reference date,
        // and modelFromJson needs the same form to read it back.
        if (dateForm == ModelDateForm::iso8601) object["catalogAddedAt"] = dates::iso8601(*model.catalogAddedAt);
        else object["catalogAddedAt"] = dates::secondsSinceReferenceDate(*model.catalogAddedAt);
    }
    if (model.inputModalities) object["inputModalities"] = stringArray(*model.inputModalities);
    if (model.outputModalities) object["outputModalities"] = stringArray(*model.outputModalities);
    if (model.maximumOutputTokens) object["maximumOutputTokens"] = *model.maximumOutputTokens;
    return object;
}

UpstreamModel modelFromJson(const boost::json::value& value, ModelDateForm dateForm) {
    if (!value.is_object()) throw ModelDecodingError("A model record must be a JSON object.");
    const auto& object = value.get_object();
    auto id = decodeString(object, "id");
    // A missing or null id throws here; a non-string id has already thrown through decodeString.
    if (!id) throw ModelDecodingError("A model record needs an \"id\".");

    std::optional<dates::TimePoint> addedAt;
    if (auto* date = present(object, "catalogAddedAt")) {
        if (dateForm == ModelDateForm::iso8601) {
            if (!date->is_string()) wrongType("catalogAddedAt");
            addedAt = dates::parseIso8601(date->get_string());
            // An unparseable date string is reported as a wrong type.
            if (!addedAt) wrongType("catalogAddedAt");
        } else {
            if (!date->is_number()) wrongType("catalogAddedAt");
            const double seconds = date->to_number<double>();
            // Non-finite seconds are refused before conversion.
            if (!std::isfinite(seconds)) wrongType("catalogAddedAt");
            addedAt = dates::fromSecondsSinceReferenceDate(seconds);
        }
    }
    std::set<std::string> parameters;
    if (auto list = decodeStrings(object, "supportedParameters")) parameters.insert(list->begin(), list->end());

    // Decoded prices go through the constructor, so a negative price in the JSON is dropped rather
    // than rejected.
    return UpstreamModel(std::move(*id), decodeInt(object, "contextLength"), decodeDouble(object, "promptPricePer1M"),
                         decodeDouble(object, "completionPricePer1M"), decodeDouble(object, "promptCacheHitPricePer1M"),
                         decodeDouble(object, "promptCacheMissPricePer1M"),
                         decodeDouble(object, "promptCacheWritePricePer1M"), std::move(parameters),
                         decodeString(object, "displayName"), decodeString(object, "lab"), addedAt,
                         decodeStrings(object, "inputModalities"), decodeStrings(object, "outputModalities"),
                         decodeInt(object, "maximumOutputTokens"));
}

}  // namespace corvane

// Hashes only the id, context length, prompt and completion prices, and parameters, so records
// that differ only in other fields hash alike. Parameters are mixed in set order, so equal sets
// give equal hashes.
std::size_t std::hash<corvane::UpstreamModel>::operator()(const corvane::UpstreamModel& model) const noexcept {
    std::size_t seed = 0;
    // Each value is folded into seed together with shifted copies of the running seed, so the
    // result depends on the order of mixing.
    auto mix = [&](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(model.id));
    if (model.contextLength) mix(std::hash<std::int64_t>{}(*model.contextLength));
    if (model.promptPricePer1M) mix(std::hash<double>{}(*model.promptPricePer1M));
    if (model.completionPricePer1M) mix(std::hash<double>{}(*model.completionPricePer1M));
    for (const auto& parameter : model.supportedParameters) mix(std::hash<std::string>{}(parameter));
    return seed;
}
