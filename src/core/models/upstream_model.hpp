#pragma once
// One model that a provider serves, with what follows from its metadata.
#include "core/format/dates.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class ModelCapability { toolCalling, reasoning, vision, coding };

std::string_view rawValue(ModelCapability capability);
std::string_view label(ModelCapability capability);
std::optional<ModelCapability> modelCapabilityFromRawValue(std::string_view text);

enum class PricingTier { free, budget, standard, premium, unknown };

std::string_view rawValue(PricingTier tier);
std::string_view label(PricingTier tier);
std::optional<PricingTier> pricingTierFromRawValue(std::string_view text);

// How a document writes the record's one date.
enum class ModelDateForm { secondsSinceReferenceDate, iso8601 };

class ModelDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpstreamModel {
    // Field order follows the record's declared order (equality compares all of them).
    std::optional<std::string> displayName;
    std::optional<std::string> lab;
    std::optional<dates::TimePoint> catalogAddedAt;
    std::string id;
    std::optional<std::int64_t> contextLength;
    std::optional<double> promptPricePer1M;
    std::optional<double> completionPricePer1M;
    std::optional<double> promptCacheHitPricePer1M;
    std::optional<double> promptCacheMissPricePer1M;
    std::optional<double> promptCacheWritePricePer1M;
    std::optional<std::vector<std::string>> inputModalities;
    std::optional<std::vector<std::string>> outputModalities;
    std::optional<std::int64_t> maximumOutputTokens;
    std::set<std::string> supportedParameters;

    UpstreamModel() = default;
    // Memberwise, in the record's initialiser order; prices that are negative,
    // infinite or not a number become absent.
    UpstreamModel(std::string id, std::optional<std::int64_t> contextLength, std::optional<double> promptPricePer1M,
                  std::optional<double> completionPricePer1M, std::optional<double> promptCacheHitPricePer1M,
                  std::optional<double> promptCacheMissPricePer1M, std::optional<double> promptCacheWritePricePer1M,
                  std::set<std::string> supportedParameters, std::optional<std::string> displayName = std::nullopt,
                  std::optional<std::string> lab = std::nullopt,
                  std::optional<dates::TimePoint> catalogAddedAt = std::nullopt,
                  std::optional<std::vector<std::string>> inputModalities = std::nullopt,
                  std::optional<std::vector<std::string>> outputModalities = std::nullopt,
                  std::optional<std::int64_t> maximumOutputTokens = std::nullopt);

    static UpstreamModel idOnly(std::string id);

    bool supportsToolCalling() const;
    std::set<ModelCapability> capabilities() const;
    PricingTier pricingTier() const;
    bool isExactoEligible() const;
    std::string baseIDWithoutExactoSuffix() const;
    std::string exactoVariantID() const;
    UpstreamModel exactoVariant() const;
    std::optional<std::string> contextFormatted() const;
    std::optional<std::string> pricingPerMillionLabel() const;
    std::optional<double> estimatedCostUSD(std::int64_t promptTokens, std::int64_t completionTokens) const;
    std::optional<double> estimatedCostUSD(std::int64_t promptTokens, std::int64_t completionTokens,
                                           std::optional<std::int64_t> promptCacheHitTokens,
                                           std::optional<std::int64_t> promptCacheMissTokens,
                                           std::optional<std::int64_t> promptCacheWriteTokens) const;

    bool operator==(const UpstreamModel&) const = default;
};

inline constexpr std::string_view exactoSuffix = ":exacto";

// Keeps a price only when it is finite and not negative.
std::optional<double> cleanedPrice(std::optional<double> price);

// The record's JSON object ("id", prices, "supportedParameters" always, then the rest when present).
boost::json::object toJson(const UpstreamModel& model, ModelDateForm dateForm = ModelDateForm::secondsSinceReferenceDate);
// Requires a string "id"; a member of the wrong type fails the whole record (ModelDecodingError).
UpstreamModel modelFromJson(const boost::json::value& value,
                            ModelDateForm dateForm = ModelDateForm::secondsSinceReferenceDate);

}  // namespace corvane

template <>
struct std::hash<corvane::UpstreamModel> {
    std::size_t operator()(const corvane::UpstreamModel& model) const noexcept;
};
