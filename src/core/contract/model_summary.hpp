/*
 * Declares the model row and its nested tool-calling pair of a support flag and a confidence word,
 * together with the toJson overloads that encode both. Both types compare member by member.
 */
#pragma once
// One model row of the model listings.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ModelSummary {
    struct CapabilityConfidence {
        bool supported = false;
        std::string confidence;  // "declared" or "inferred"
        bool operator==(const CapabilityConfidence&) const = default;
    };

    std::string id;
    // Absent when the length is unknown; toJson then omits context_length.
    std::optional<std::int64_t> contextLength;
    std::string pricingTier;
    std::vector<std::string> capabilities;
    bool verified = false;
    bool exactoEligible = false;
    bool recommendedForXcodeAgent = false;
    CapabilityConfidence toolCalling;
    bool operator==(const ModelSummary&) const = default;
};

boost::json::value toJson(const ModelSummary::CapabilityConfidence& confidence);
boost::json::value toJson(const ModelSummary& summary);

}  // namespace corvane
